#pragma once
// UTF-8 at the byte level, for the readers, writers and checks that every program shares: encoding one code point,
// decoding one step, strict validation, counting code points, and lossy conversion.
//
// Well-formed means what the Unicode standard (and Python's strict codec) accepts: no overlong form, no surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF. Lossy conversion replaces each "maximal subpart" of an ill-formed
// sequence by one U+FFFD: the lead byte together with the continuation bytes that could still have completed it
// (C0 80 gives two replacements, ED A0 80 three, E2 82 followed by "z" one and then "z"), which is what Python's
// bytes.decode('utf-8', 'replace') does.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Appends the UTF-8 form of `cp` (one to four bytes). The caller passes a Unicode scalar value; a surrogate is
// written in its three-byte form, as the readers that call this have checked their escapes before.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What the bytes at one position hold. A well-formed sequence gives `ok`, its code point and its length (1 to 4).
// An ill-formed one gives the length of its maximal subpart (at least 1), which one U+FFFD replaces; the length is
// 0 when the input ends inside a sequence that was well-formed so far (then one U+FFFD replaces the rest).
struct Utf8Step {
  bool ok = false;
  std::size_t length = 0;
  char32_t code_point = 0;  // when ok
};

// The step at byte `i`, which must be below bytes.size().
inline Utf8Step next_utf8(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {true, 1, b0};
  // The lead byte fixes the width and the range of the second byte, which is what rules out overlong forms,
  // surrogates and values above U+10FFFF.
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code_point = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, code_point = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, code_point = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {false, 1, 0};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= bytes.size()) return {false, 0, 0};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {false, k, 0};
    code_point = code_point << 6 | (b & 0x3F);
  }
  return {true, width, code_point};
}

// The length (1 to 4) of the well-formed sequence that starts at byte `i` of `text`, or 0 when the bytes there are
// no UTF-8 (see next_utf8). `i` must be below text.size().
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const Utf8Step step = next_utf8(text, i);
  return step.ok ? step.length : 0;
}

// The first ill-formed sequence of a text: where the well-formed prefix ends, and the length of the maximal subpart
// there (none when the text ends inside a sequence that was well-formed so far).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// Nothing when all of `text` is well-formed.
inline std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, the bulk of most texts, are passed over eight bytes at a time.
    std::uint64_t word = 0;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8(text, i);
    if (!step.ok) {
      return Utf8Fault{i, step.length == 0 ? std::nullopt : std::optional<std::size_t>(step.length)};
    }
    i += step.length;
  }
  return std::nullopt;
}

// True when all of `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) { return !first_utf8_fault(text); }

// True when every byte of `text` is below 0x80 (ASCII, and so well-formed UTF-8). No early exit: the names this
// is asked about are short, and one pass with no branch per byte is the quickest over them.
inline bool is_ascii(std::string_view text) {
  unsigned char bits = 0;
  for (char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

// The number of code points of valid UTF-8 text: the bytes that are no continuation bytes.
inline std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD (well-formed input comes back as it is).
std::string to_utf8_lossy(std::string_view bytes);

// `bytes` as code points, each maximal ill-formed subpart decoded as U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

}  // namespace velmora
