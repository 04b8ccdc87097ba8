#include "velmora/base/percent_encoding.hpp"

namespace velmora {
namespace {

// The byte of the escape at `i` ("%" and two hex digits, of the case `letters` when one is named), or -1.
int escape_at(std::string_view text, std::size_t i, std::optional<HexCase> letters) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const auto digit = [&](char c) { return letters ? hex_value(c, *letters) : hex_value(c); };
  const int high = digit(text[i + 1]);
  const int low = high >= 0 ? digit(text[i + 2]) : -1;
  return low < 0 ? -1 : high << 4 | low;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view bytes, const ByteSet& kept, HexCase letters) {
  for (const char c : bytes) {
    if (kept.contains(c)) {
      out.push_back(c);
    } else {
      append_percent_escape(out, static_cast<std::uint8_t>(c), letters);
    }
  }
}

std::string percent_encode(std::string_view bytes, const ByteSet& kept, HexCase letters) {
  std::string out;
  out.reserve(bytes.size());
  append_percent_encoded(out, bytes, kept, letters);
  return out;
}

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (const int byte = escape_at(text, i, std::nullopt); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(c == '+' && plus == PlusSign::Space ? ' ' : c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_exact(std::string_view text, const ByteSet& kept, HexCase letters) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const int byte = escape_at(text, i, letters); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else if (text[i] != '%' && kept.contains(text[i])) {
      out.push_back(text[i]);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace velmora
