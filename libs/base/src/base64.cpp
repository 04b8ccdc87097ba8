/*
 * Converts bytes to padded base64 and back, with one table, built at compile time from the
 * alphabet, serving both decoders. base64_decode hands the property-list form to a lenient decoder
 * that skips blanks, and otherwise works strictly in groups of four symbols. Either decoder stops
 * at the first fault and returns it without the bytes decoded so far.
 */
#include "velmora/base/base64.hpp"

#include <array>

namespace velmora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, or to -1 outside the alphabet. '=' is -1 too, so the decoders
// test for it before the lookup.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Length and padding faults leave offset and byte at 0; message() does not print them.
Base64Error fault(Base64Error::Kind kind, std::size_t offset = 0, std::uint8_t byte = 0) {
  return Base64Error{kind, offset, byte};
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidLength: return "Invalid input length.";
    case Kind::InvalidByte: return "Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid input";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact size, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Takes symbols one by one, with no check on the length or on leftover bits: "QQ" without padding
// gives the byte 0x41 and drops the last four bits.
Result<std::vector<std::uint8_t>, Base64Error> decode_property_list(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  int padding = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      if (++padding > 2) return err(fault(Base64Error::Kind::InvalidPadding));
      continue;
    }
    if (padding > 0) return err(fault(Base64Error::Kind::InvalidPadding));  // nothing may follow the filling
    const std::int8_t d = kTable[c];
    if (d < 0) return err(fault(Base64Error::Kind::InvalidByte, at, c));
    // At most 12 bits are pending here, so the mask loses none of them; it only discards bits
    // already written out.
    accumulator = (accumulator << 6 | static_cast<std::uint32_t>(d)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form) {
  if (form == Base64Form::PropertyList) return decode_property_list(text);
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return err(fault(Base64Error::Kind::InvalidLength));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      // Only the last group may be padded. Any other '=', such as in "QQ=A", meets the padding
      // fault in the loop below.
      if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = g + k;
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (k >= 4 - pad) {
        // Zeros stand in for the padding, so v is 24 bits wide in every group and the bytes come
        // from the same shifts.
        v <<= 6;
        continue;
      }
      if (c == '=') return err(fault(Base64Error::Kind::InvalidPadding));
      const std::int8_t d = kTable[c];
      if (d < 0) return err(fault(Base64Error::Kind::InvalidByte, at, c));
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // The bits of a short last group that no byte uses must be zero.
    if (pad == 2 && (v & 0xffff) != 0) {
      // "QR==" gives v = 0x411000, whose low 16 bits are not zero, so 'R' at offset 1 is reported.
      // Each byte string thus has one accepted spelling.
      return err(fault(Base64Error::Kind::InvalidLastSymbol, g + 1, static_cast<std::uint8_t>(text[g + 1])));
    }
    if (pad == 1 && (v & 0xff) != 0) {
      return err(fault(Base64Error::Kind::InvalidLastSymbol, g + 2, static_cast<std::uint8_t>(text[g + 2])));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace velmora
