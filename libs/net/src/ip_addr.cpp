/*
 * Turns address text into octets and back. The public parsers wrap readers that return nullopt on
 * bad syntax, and add only the error kind, so a failure names the expected form but not the
 * position of the fault. IPv6 reading works on eight 16-bit pieces, borrowing the IPv4 reader for
 * a dotted tail, and packs them into network-order octets at the end. Writing unpacks the same
 * pieces and shortens the longest zero run. No state is kept between calls.
 */
#include "velmora/net/ip_addr.hpp"

#include <cstdio>
#include <vector>

namespace velmora::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, so callers must test the sign before using the value as a
// digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the text once with a shared position, so each part starts where the previous one stopped.
std::optional<Ipv4Addr> read_ipv4(std::string_view text) {
  Ipv4Addr addr;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less, so it cannot overflow before the
    // range check.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0) return std::nullopt;
    if (pos < text.size() && is_digit(text[pos])) return std::nullopt;  // four or more digits
    // A single "0" passes because it has one digit, while "01" and "00" are refused.
    if (digits > 1 && text[start] == '0') return std::nullopt;         // leading zero
    if (value > 255) return std::nullopt;
    addr.octets[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return addr;
}

// Reads groups of one to four hex digits separated by ':', optionally ending in a dotted quad; `limit` is the
// number of 16-bit pieces still free. Returns the pieces read, or nullopt on a malformed run.
std::optional<std::vector<std::uint16_t>> read_groups(std::string_view text, std::size_t limit) {
  std::vector<std::uint16_t> groups;
  // Empty text is a valid run of no pieces: it is what lies before the "::" in "::1" and after it
  // in "fe80::".
  if (text.empty()) return groups;
  std::size_t pos = 0;
  while (true) {
    // A dotted-quad tail takes two pieces and must end the text.
    std::size_t colon = text.find(':', pos);
    std::string_view piece = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      // The quad needs room for both its pieces: with a limit of 8, at most six groups may precede
      // it.
      if (groups.size() + 2 > limit) return std::nullopt;
      auto v4 = read_ipv4(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>(v4->octets[0] << 8 | v4->octets[1]));
      groups.push_back(static_cast<std::uint16_t>(v4->octets[2] << 8 | v4->octets[3]));
      return groups;
    }
    // Four hex digits at most keep the value within 16 bits, so the narrowing cast below loses
    // nothing.
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    if (groups.size() + 1 > limit) return std::nullopt;
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    pos = colon + 1;
    if (pos == text.size()) return std::nullopt;  // trailing single ':'
  }
}

// Without "::" all eight pieces must be written out. With it, the text is split there and the two
// sides are read separately.
std::optional<Ipv6Addr> read_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> segments{};
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto groups = read_groups(text, 8);
    if (!groups || groups->size() != 8) return std::nullopt;
    std::copy(groups->begin(), groups->end(), segments.begin());
    return Ipv6Addr::from_segments(segments);
  }
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  // "::" stands for at least one zero group, so head and tail share at most seven pieces.
  auto head_groups = read_groups(head, 7);
  if (!head_groups) return std::nullopt;
  // A dotted quad may only end the address, so the head must not hold one.
  if (head.find('.') != std::string_view::npos) return std::nullopt;
  // The head holds at most seven pieces, so this subtraction cannot wrap below zero.
  auto tail_groups = read_groups(tail, 7 - head_groups->size());
  if (!tail_groups) return std::nullopt;
  std::copy(head_groups->begin(), head_groups->end(), segments.begin());
  // The tail is aligned to the end and the untouched middle stays zero. For "fe80::1:2" the head
  // fills piece 0, the tail fills pieces 6 and 7, and pieces 1 to 5 are the gap.
  std::copy(tail_groups->begin(), tail_groups->end(), segments.end() - static_cast<long>(tail_groups->size()));
  return Ipv6Addr::from_segments(segments);
}

// Finds the first longest run of two or more zero pieces: [start, start + length).
std::pair<int, int> longest_zero_run(const std::array<std::uint16_t, 8>& s) {
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (s[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && s[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 yields start 1,
    // length 2.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero piece is not compressed. The start of -1 matches no index in the writer's loop, so
  // no "::" is written.
  if (best_len < 2) return {-1, 0};
  return {best_start, best_len};
}

}  // namespace

Ipv4Addr Ipv4Addr::from_u32(std::uint32_t host_order) {
  return Ipv4Addr{{static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
                   static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)}};
}

std::uint32_t Ipv4Addr::to_u32() const {
  // Widening before the shift matters: an octet of 128 or more, promoted to a signed int and
  // shifted by 24, would not fit.
  return static_cast<std::uint32_t>(octets[0]) << 24 | static_cast<std::uint32_t>(octets[1]) << 16 |
         static_cast<std::uint32_t>(octets[2]) << 8 | octets[3];
}

Ipv6Addr Ipv6Addr::from_segments(const std::array<std::uint16_t, 8>& segments) {
  Ipv6Addr addr;
  for (std::size_t i = 0; i < 8; ++i) {
    addr.octets[2 * i] = static_cast<std::uint8_t>(segments[i] >> 8);
    addr.octets[2 * i + 1] = static_cast<std::uint8_t>(segments[i]);
  }
  return addr;
}

std::array<std::uint16_t, 8> Ipv6Addr::segments() const {
  std::array<std::uint16_t, 8> s{};
  for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<std::uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
  return s;
}

// Requires ten zero octets followed by two of 0xff; the last four are then the IPv4 address.
std::optional<Ipv4Addr> Ipv6Addr::to_ipv4_mapped() const {
  for (std::size_t i = 0; i < 10; ++i) {
    if (octets[i] != 0) return std::nullopt;
  }
  if (octets[10] != 0xff || octets[11] != 0xff) return std::nullopt;
  return Ipv4Addr{{octets[12], octets[13], octets[14], octets[15]}};
}

std::string AddrParseError::message() const {
  switch (kind) {
    case AddrKind::Ip: return "invalid IP address syntax";
    case AddrKind::Ipv4: return "invalid IPv4 address syntax";
    case AddrKind::Ipv6: return "invalid IPv6 address syntax";
    case AddrKind::Socket: return "invalid socket address syntax";
    case AddrKind::SocketV4: return "invalid IPv4 socket address syntax";
    case AddrKind::SocketV6: return "invalid IPv6 socket address syntax";
  }
  // Reached only if the kind holds a value outside the enumerators.
  return "invalid IP address syntax";
}

velmora::Result<Ipv4Addr, AddrParseError> parse_ipv4_addr(std::string_view text) {
  if (auto v4 = read_ipv4(text)) return *v4;
  return velmora::err(AddrParseError{AddrKind::Ipv4});
}

velmora::Result<Ipv6Addr, AddrParseError> parse_ipv6_addr(std::string_view text) {
  if (auto v6 = read_ipv6(text)) return *v6;
  return velmora::err(AddrParseError{AddrKind::Ipv6});
}

// The order cannot change the result, since an accepted IPv6 text contains a colon and an IPv4
// text never does.
velmora::Result<IpAddr, AddrParseError> parse_ip_addr(std::string_view text) {
  if (auto v4 = read_ipv4(text)) return IpAddr(*v4);
  if (auto v6 = read_ipv6(text)) return IpAddr(*v6);
  return velmora::err(AddrParseError{AddrKind::Ip});
}

std::string to_string(const Ipv4Addr& addr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", addr.octets[0], addr.octets[1], addr.octets[2],
                addr.octets[3]);
  return buffer;
}

std::string to_string_compressed_hex(const Ipv6Addr& addr) {
  auto s = addr.segments();
  auto [start, length] = longest_zero_run(s);
  std::string out;
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment supplies the last step. In
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 6, so i becomes 7 and then 8 pieces
      // less one remain to print: "2001:db8::1".
      i += length - 1;
      continue;
    }
    // No separator is added at the start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", s[static_cast<std::size_t>(i)]);
    out += buffer;
  }
  return out;
}

std::string to_string(const Ipv6Addr& addr) {
  if (auto mapped = addr.to_ipv4_mapped()) return "::ffff:" + to_string(*mapped);
  return to_string_compressed_hex(addr);
}

std::string to_string(const IpAddr& addr) {
  return addr.is_v4() ? to_string(addr.v4()) : to_string(addr.v6());
}

}  // namespace velmora::net
