// The host parser of the URL Standard with its IPv4 and IPv6 parsers, and the percent-encoding helpers.
#include <array>
#include <cstdint>
#include <vector>

#include "url_internal.hpp"

namespace velmora::net::url_detail {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit already accepted by is_ascii_hex(); any other input falls into the last line and
// gives a meaningless number.
unsigned hex_of(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// "%" is absent here, so an opaque host may contain escapes. The domain check below adds it,
// because a domain has been percent-decoded by then.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-decodes the UTF-8 bytes of `input`.
std::string percent_decode(std::u32string_view input) {
  std::string bytes;
  for (char32_t c : input) append_utf8(bytes, c);
  // The qualified name selects the byte version in the outer namespace; the plain name would find
  // this function itself.
  return velmora::net::percent_decode(bytes);
}

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal. Values saturate at 2^40, far beyond
// every limit the IPv4 parser checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    // Prefixes decide the radix before any digit is read: "0x1F" is 31, "017" is 15, and "08"
    // fails because 8 is no octal digit. A bare "0x" counts as 0.
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t saturate = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : input) {
    char32_t c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_of(c);
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // With value held at 2^40, the next step is at most 2^40 * 16 + 15, which fits easily in 64
    // bits.
    if (value > saturate) value = saturate;
  }
  return value;
}

// The result has at least one element, even for empty input, so callers may use back() directly.
// The parts are views into input and must not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) {
      if (c < '0' || c > '9') all_digits = false;
    }
    // Digits alone are enough, even if they form no valid number: "foo.09" counts as numeric and
    // then fails as an address instead of passing as a domain.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

velmora::Result<Ipv4Addr, UrlParseError> parse_url_ipv4(std::string_view input) {
  const auto failure = velmora::err(UrlParseError::InvalidIpv4Address);
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return failure;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure;
  }
  // The last number fills all bytes the earlier ones leave free. "127.1" has two numbers, so the
  // limit is 2^24, and the result is 127 * 2^24 + 1, or 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return Ipv4Addr::from_u32(static_cast<std::uint32_t>(ipv4));
}

// Fills address from the left and remembers in compress where the pieces after "::" begin; the end
// of the function moves those pieces to the right. A zone such as "%1" is refused.
velmora::Result<Ipv6Addr, UrlParseError> parse_url_ipv6(std::u32string_view input) {
  const auto failure = velmora::err(UrlParseError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t{0xFFFFFFFF}; };
  constexpr char32_t eof = 0xFFFFFFFF;

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure;
    pointer += 2;
    // "::" counts as one piece, so it stands for at least one zero piece.
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != eof) {
    if (piece_index == 8) return failure;
    if (at(pointer) == ':') {
      if (compress != -1) return failure;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != eof && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + hex_of(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return failure;
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so they are read again as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The IPv4 part takes two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return failure;
      int numbers_seen = 0;
      while (at(pointer) != eof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure;
          }
        }
        if (at(pointer) == eof || !is_ascii_digit(at(pointer))) return failure;
        while (at(pointer) != eof && is_ascii_digit(at(pointer))) {
          int number = static_cast<int>(at(pointer) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return failure;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return failure;
          ++pointer;
        }
        auto& slot = address[static_cast<std::size_t>(piece_index)];
        // Two decimal numbers share one 16-bit piece: 192 and 168 give 0xC0A8.
        slot = static_cast<std::uint16_t>(slot * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single ":" must be followed by something, so "1:" fails while "1::" goes on to the
      // compression branch.
      if (at(pointer) == eof) return failure;
    } else if (at(pointer) != eof) {
      return failure;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // For "::1" compress is 1 and piece_index is 2, so one piece moves: index 1 is swapped with
    // index 7, and the zeros end up in the gap.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure;
  }
  return Ipv6Addr::from_segments(address);
}

}  // namespace

namespace {

// Query, Path and Userinfo each extend the set before them, and Fragment stands apart. "%" is in
// none of them, so existing escapes pass through unchanged.
bool in_set(unsigned char b, EncodeSet set) {
  // Every byte of a non-ASCII code point is above 0x7E and so in every set.
  bool c0 = b <= 0x1F || b > 0x7E;
  if (set == EncodeSet::C0Control) return c0;
  if (set == EncodeSet::Fragment) return c0 || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  bool query = c0 || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || b == '\'';
  bool path = query || b == '?' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::Path) return path;
  return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
}

}  // namespace

// Encodes the UTF-8 bytes and not the code point: U+00E9 becomes "%C3%A9". The text is appended,
// so callers can build a component one code point at a time.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

velmora::Result<ParsedHost, UrlParseError> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // Also stops a lone "[", so the text is at least two long when the brackets are cut off.
    if (input.back() != ']') return velmora::err(UrlParseError::InvalidIpv6Address);
    VELMORA_TRY(Ipv6Addr v6, parse_url_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{HostKind::Ipv6, "[" + to_string_compressed_hex(v6) + "]", IpAddr(v6)};
  }
  if (is_opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) return velmora::err(UrlParseError::InvalidDomainCharacter);
      percent_encode(out, c, EncodeSet::C0Control);
    }
    return ParsedHost{out.empty() ? HostKind::Empty : HostKind::Opaque, out, std::nullopt};
  }
  // Decoding comes before the domain conversion and the forbidden check, so an escape cannot hide
  // a delimiter: "a%2Fb" is judged as "a/b" and refused.
  std::u32string domain = decode_utf8(percent_decode(input));
  VELMORA_TRY(std::string ascii, domain_to_ascii(domain));
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return velmora::err(UrlParseError::InvalidDomainCharacter);
    }
  }
  // Runs on the converted name, so "0x7f.1" is stored and printed as 127.0.0.1.
  if (ends_in_a_number(ascii)) {
    VELMORA_TRY(Ipv4Addr v4, parse_url_ipv4(ascii));
    return ParsedHost{HostKind::Ipv4, to_string(v4), IpAddr(v4)};
  }
  return ParsedHost{HostKind::Domain, ascii, std::nullopt};
}

}  // namespace velmora::net::url_detail

namespace velmora::net {

// Makes one pass and does not look at its own output, so "%2541" becomes "%41". A "%" without two
// hex digits after it is copied as it is, and the resulting bytes need not be valid UTF-8.
std::string percent_decode(std::string_view input) {
  using url_detail::hex_of;
  using url_detail::is_ascii_hex;
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_of(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_of(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace velmora::net
