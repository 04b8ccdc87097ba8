/*
 * Reads, checks, masks and writes addresses with a prefix length for both families. Text is split
 * at the slash, then one shared template reads the address and the length and yields an inet,
 * whose host bits may be set. The network parsers build on the inet parsers and pass the result to
 * `create`, which refuses set host bits, while `containing` clears them instead. Both factories
 * leave a network with a masked address and a length within the family's limit, and the `contains`
 * tests rely on that.
 */
#include "velmora/net/ip_network.hpp"

#include <optional>

namespace velmora::net {
namespace {

// Splits "addr/len"; without a "/" there is no length. The address is checked before the length.
struct SplitText {
  std::string_view address;
  std::optional<std::string_view> length;
};

SplitText split(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return SplitText{text, std::nullopt};
  return SplitText{text.substr(0, slash), text.substr(slash + 1)};
}

// Reads the prefix length as a decimal number that fits one byte (leading zeros allowed), the reason of the first
// fault from the left otherwise; `full` is the length of a bare address.
velmora::Result<unsigned, NetworkParseError> read_length(const std::optional<std::string_view>& number,
                                                         unsigned full) {
  if (!number) return full;
  auto refuse = [](const char* reason) {
    return velmora::err(NetworkParseError{NetworkErrorKind::BadLength, reason, 0, 0});
  };
  if (number->empty()) return refuse("cannot parse a number from empty text");
  unsigned length = 0;
  for (char c : *number) {
    if (c < '0' || c > '9') return refuse("invalid digit found in number");
    length = length * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the number small however long the text is, and decides which
    // fault is reported: "300x" is too large before the "x" is reached, while "30x" has an invalid
    // digit.
    if (length > 255) return refuse("number too large to fit in one byte");
  }
  return length;
}

NetworkParseError too_long(unsigned length, unsigned max) {
  return NetworkParseError{NetworkErrorKind::LengthTooLong, {}, length, max};
}

// "addr" or "addr/len" of either family: the address read by `parse_address`, the length at most `full`.
template <class Inet, class AddressParser>
velmora::Result<Inet, NetworkParseError> read_inet(std::string_view text, AddressParser parse_address, unsigned full) {
  // Both families share these steps; a bad address is reported even when the length is bad too.
  SplitText parts = split(text);
  auto address = parse_address(parts.address);
  if (!address) {
    return velmora::err(NetworkParseError{NetworkErrorKind::BadAddress, address.error().message(), 0, 0});
  }
  VELMORA_TRY(unsigned length, read_length(parts.length, full));
  // A number may fit one byte and still exceed the family's limit: "/64" on an IPv4 address gets
  // here and is refused with 64 and 32 in the error.
  if (length > full) return velmora::err(too_long(length, full));
  return Inet{*address, static_cast<std::uint8_t>(length)};
}

// The bare address at the family's full length, "addr/len" otherwise.
template <class Address>
std::string with_length(const Address& address, std::uint8_t length, unsigned full) {
  // Leaving out the full length loses nothing, because a bare address is read back with that same
  // length.
  if (length == full) return to_string(address);
  return to_string(address) + "/" + std::to_string(length);
}

// The length must be at most 32, which callers ensure first. Zero is handled apart because
// shifting a 32-bit value by 32 is undefined. A length of 24 shifts by 8 and gives 0xffffff00.
std::uint32_t mask_v4(std::uint8_t prefix_len) {
  return prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
}

Ipv6Addr masked_v6(const Ipv6Addr& addr, std::uint8_t prefix_len) {
  Ipv6Addr out = addr;
  for (std::size_t i = 0; i < 16; ++i) {
    // Counts the prefix bits left at the start of this octet; it is zero or negative once the
    // prefix has ended. With a length of 20, octets 0 and 1 stay whole, octet 2 has 4 bits left
    // and keeps 0xf0, and the rest are cleared.
    int bits = static_cast<int>(prefix_len) - static_cast<int>(i * 8);
    if (bits >= 8) continue;
    std::uint8_t keep = bits <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - bits));
    out.octets[i] &= keep;
  }
  return out;
}

}  // namespace

std::string NetworkParseError::message() const {
  switch (kind) {
    case NetworkErrorKind::BadAddress: return "couldn't parse address in network: " + detail;
    case NetworkErrorKind::BadLength: return "couldn't parse length in network: " + detail;
    case NetworkErrorKind::LengthTooLong:
      return "invalid length for network: " + std::to_string(length) + " exceeds the maximum of " +
             std::to_string(max_length);
    case NetworkErrorKind::HostBitsSet: return "host part of address was not zero";
  }
  return "invalid network";
}

velmora::Result<Ipv4Network, NetworkParseError> Ipv4Network::create(Ipv4Addr address, std::uint8_t prefix_len) {
  if (prefix_len > 32) return velmora::err(too_long(prefix_len, 32));
  if ((address.to_u32() & ~mask_v4(prefix_len)) != 0) {
    return velmora::err(NetworkParseError{NetworkErrorKind::HostBitsSet, {}, 0, 0});
  }
  Ipv4Network network;
  network.address_ = address;
  network.prefix_len_ = prefix_len;
  return network;
}

Ipv4Network Ipv4Network::containing(Ipv4Addr address, std::uint8_t prefix_len) {
  // An excess length is clamped, since there is no error to return. An inet's length is a public
  // field that can hold more than 32, and the mask needs a valid shift.
  if (prefix_len > 32) prefix_len = 32;
  Ipv4Network network;
  network.address_ = Ipv4Addr::from_u32(address.to_u32() & mask_v4(prefix_len));
  network.prefix_len_ = prefix_len;
  return network;
}

std::uint32_t Ipv4Network::netmask() const { return mask_v4(prefix_len_); }

bool Ipv4Network::contains(Ipv4Addr addr) const {
  // Comparing with the stored address unmasked works because its host bits are already zero. A
  // network of length 0 has a zero mask and holds every address.
  return (addr.to_u32() & netmask()) == address_.to_u32();
}

velmora::Result<Ipv6Network, NetworkParseError> Ipv6Network::create(Ipv6Addr address, std::uint8_t prefix_len) {
  if (prefix_len > 128) return velmora::err(too_long(prefix_len, 128));
  // The address is a proper network address exactly when masking leaves it unchanged.
  if (masked_v6(address, prefix_len) != address) {
    return velmora::err(NetworkParseError{NetworkErrorKind::HostBitsSet, {}, 0, 0});
  }
  Ipv6Network network;
  network.address_ = address;
  network.prefix_len_ = prefix_len;
  return network;
}

Ipv6Network Ipv6Network::containing(Ipv6Addr address, std::uint8_t prefix_len) {
  // Clamping keeps the stored length within the family's range, so a network built from an
  // oversized length is a single address and is written without a length.
  if (prefix_len > 128) prefix_len = 128;
  Ipv6Network network;
  network.address_ = masked_v6(address, prefix_len);
  network.prefix_len_ = prefix_len;
  return network;
}

bool Ipv6Network::contains(const Ipv6Addr& addr) const { return masked_v6(addr, prefix_len_) == address_; }

velmora::Result<Ipv4Inet, NetworkParseError> parse_ipv4_inet(std::string_view text) {
  return read_inet<Ipv4Inet>(text, parse_ipv4_addr, 32);
}

velmora::Result<Ipv4Network, NetworkParseError> parse_ipv4_network(std::string_view text) {
  VELMORA_TRY(Ipv4Inet inet, parse_ipv4_inet(text));
  return Ipv4Network::create(inet.address, inet.prefix_len);
}

velmora::Result<Ipv6Inet, NetworkParseError> parse_ipv6_inet(std::string_view text) {
  return read_inet<Ipv6Inet>(text, parse_ipv6_addr, 128);
}

velmora::Result<Ipv6Network, NetworkParseError> parse_ipv6_network(std::string_view text) {
  VELMORA_TRY(Ipv6Inet inet, parse_ipv6_inet(text));
  return Ipv6Network::create(inet.address, inet.prefix_len);
}

std::string to_string(const Ipv4Network& network) { return with_length(network.address(), network.prefix_len(), 32); }
std::string to_string(const Ipv4Inet& inet) { return with_length(inet.address, inet.prefix_len, 32); }
std::string to_string(const Ipv6Network& network) { return with_length(network.address(), network.prefix_len(), 128); }
std::string to_string(const Ipv6Inet& inet) { return with_length(inet.address, inet.prefix_len, 128); }

}  // namespace velmora::net
