#pragma once
// Percent-encoding ("%2F" for "/"): bytes outside a set written as escapes, and escapes read back.
//
// Each user names the bytes it keeps as they are (a URL component, a file URL's path, a query value, a file name);
// every other byte becomes "%" and two hex digits. A set that keeps "%" leaves escapes already in the text alone
// (the URL parser's sets do); every other set escapes "%" itself, so that decoding gives back the bytes.
//
// Two readers. percent_decode is the forgiving one of URLs and forms: an escape is "%" and two hex digits of either
// case, and a "%" that starts no escape stays as it is. percent_decode_exact reads back what one writer made and
// refuses anything else: each byte is either one the writer keeps or starts a complete escape whose digits are in
// the writer's case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/hex.hpp"

namespace velmora {

// A set of byte values.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes of `members`.
  constexpr explicit ByteSet(std::string_view members) {
    for (const char c : members) add(static_cast<std::uint8_t>(c));
  }

  // The bytes from `first` to `last`, both included.
  static constexpr ByteSet range(std::uint8_t first, std::uint8_t last) {
    ByteSet set;
    for (unsigned b = first; b <= last; ++b) set.add(static_cast<std::uint8_t>(b));
    return set;
  }

  constexpr bool contains(std::uint8_t b) const { return (words_[b >> 6] >> (b & 63) & 1) != 0; }
  constexpr bool contains(char c) const { return contains(static_cast<std::uint8_t>(c)); }

  constexpr ByteSet operator|(const ByteSet& other) const {
    ByteSet out = *this;
    for (std::size_t i = 0; i < words_.size(); ++i) out.words_[i] |= other.words_[i];
    return out;
  }
  // This set without the members of `other`.
  constexpr ByteSet operator-(const ByteSet& other) const {
    ByteSet out = *this;
    for (std::size_t i = 0; i < words_.size(); ++i) out.words_[i] &= ~other.words_[i];
    return out;
  }

 private:
  constexpr void add(std::uint8_t b) { words_[b >> 6] |= std::uint64_t{1} << (b & 63); }

  std::array<std::uint64_t, 4> words_{};
};

// A-Z, a-z and 0-9.
inline constexpr ByteSet kAsciiAlphanumeric =
    ByteSet::range('A', 'Z') | ByteSet::range('a', 'z') | ByteSet::range('0', '9');
// RFC 3986's unreserved characters: ALPHA / DIGIT / "-" / "." / "_" / "~".
inline constexpr ByteSet kUriUnreserved = kAsciiAlphanumeric | ByteSet("-._~");

// Appends "%" and the two digits of `byte`.
inline void append_percent_escape(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Upper) {
  out.push_back('%');
  append_hex(out, byte, letters);
}

// Appends `bytes`, each byte not in `kept` as an escape.
void append_percent_encoded(std::string& out, std::string_view bytes, const ByteSet& kept,
                            HexCase letters = HexCase::Upper);
std::string percent_encode(std::string_view bytes, const ByteSet& kept, HexCase letters = HexCase::Upper);

enum class PlusSign { Kept, Space };

// Every "%" followed by two hex digits becomes that byte; everything else is copied, a "%" that starts no escape
// included. With PlusSign::Space a "+" becomes a space (the form encoding of query strings). The result is bytes:
// it need not be UTF-8.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::Kept);

// The bytes of `text` if every byte of it is in `kept` or starts an escape "%" + two hex digits of case `letters`;
// none otherwise.
std::optional<std::string> percent_decode_exact(std::string_view text, const ByteSet& kept,
                                                HexCase letters = HexCase::Upper);

}  // namespace velmora
