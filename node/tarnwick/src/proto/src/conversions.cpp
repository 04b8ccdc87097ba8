/*
 * Translates between the generated protobuf messages for ids, addresses, networks, URLs and times
 * and the value types the node works with. The readers build on each other: a network is read
 * through to_inet, which checks the prefix length and calls to_address. Readers that can refuse
 * their input return a Result with a ConversionError, while the writers cannot fail. Times are the
 * exception among bounded values: they are clamped to the clock's range instead of refused. No
 * state is kept between calls.
 */
#include "tarnwick/proto/conversions.hpp"

#include <array>
#include <limits>

#include "json_text.hpp"

namespace tarnwick::proto {
namespace {

// Reads four octets, most significant first. Each octet is widened before the shift, because a
// plain uint8_t promotes to signed int and 0x80 or more shifted by 24 would not fit in it.
std::uint32_t word(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// Inverse of word(): 0x01020304 is stored as 01 02 03 04 on hosts of either byte order. The casts
// keep just the low 8 bits of each shifted value.
void put_word(std::uint8_t* b, std::uint32_t w) {
  b[0] = static_cast<std::uint8_t>(w >> 24);
  b[1] = static_cast<std::uint8_t>(w >> 16);
  b[2] = static_cast<std::uint8_t>(w >> 8);
  b[3] = static_cast<std::uint8_t>(w);
}

// UUID and Ipv6Addr both hold 16 octets as the big-endian words part1 to part4.
template <class Parts>
std::array<std::uint8_t, 16> octets_of(const Parts& m) {
  std::array<std::uint8_t, 16> octets{};
  put_word(&octets[0], m.part1());
  put_word(&octets[4], m.part2());
  put_word(&octets[8], m.part3());
  put_word(&octets[12], m.part4());
  return octets;
}

template <class Parts>
Parts parts_of(const std::array<std::uint8_t, 16>& octets) {
  // Parts appears only in the return type, so callers must name it, as in
  // parts_of<common::UUID>(bytes). The offsets 0, 4, 8 and 12 must match octets_of, or a round
  // trip would reorder the octets.
  Parts m;
  m.set_part1(word(&octets[0]));
  m.set_part2(word(&octets[4]));
  m.set_part3(word(&octets[8]));
  m.set_part4(word(&octets[12]));
  return m;
}

velmora::Result<std::uint8_t, ConversionError> prefix_length(std::uint32_t network_length, unsigned max) {
  // Only the low byte counts: 280 (0x118) is read as 24. What remains is at most 255 and is then
  // held against max, so 33 is refused for IPv4 but accepted for IPv6.
  unsigned prefix = network_length & 0xff;
  if (prefix > max) {
    return velmora::err(ConversionError{"network length " + std::to_string(prefix) + " exceeds " + std::to_string(max)});
  }
  return static_cast<std::uint8_t>(prefix);
}

}  // namespace

Uuid16 to_uuid(const common::UUID& uuid) { return octets_of(uuid); }

common::UUID uuid_message(const Uuid16& bytes) { return parts_of<common::UUID>(bytes); }

velmora::net::Ipv4Addr to_address(const common::Ipv4Addr& addr) { return velmora::net::Ipv4Addr::from_u32(addr.addr()); }

velmora::net::Ipv6Addr to_address(const common::Ipv6Addr& addr) {
  velmora::net::Ipv6Addr out;
  out.octets = octets_of(addr);
  return out;
}

velmora::Result<velmora::net::IpAddr, ConversionError> to_address(const common::IpAddr& addr) {
  switch (addr.ip_case()) {
    case common::IpAddr::kIpv4: return velmora::net::IpAddr(to_address(addr.ipv4()));
    case common::IpAddr::kIpv6: return velmora::net::IpAddr(to_address(addr.ipv6()));
    // A message with neither member set is an error here, unlike in to_socket_addr, which falls
    // back to a default address.
    case common::IpAddr::IP_NOT_SET: break;
  }
  return velmora::err(ConversionError{"IpAddr holds no address"});
}

common::Ipv4Addr ipv4_message(const velmora::net::Ipv4Addr& addr) {
  common::Ipv4Addr m;
  m.set_addr(addr.to_u32());
  return m;
}

common::Ipv6Addr ipv6_message(const velmora::net::Ipv6Addr& addr) { return parts_of<common::Ipv6Addr>(addr.octets); }

common::IpAddr ip_message(const velmora::net::IpAddr& addr) {
  common::IpAddr m;
  // Calling mutable_ipv4 or mutable_ipv6 selects the oneof member, so even an all-zero address is
  // sent as a set one and to_address can tell its family.
  if (addr.is_v4()) {
    *m.mutable_ipv4() = ipv4_message(addr.v4());
  } else {
    *m.mutable_ipv6() = ipv6_message(addr.v6());
  }
  return m;
}

velmora::Result<velmora::net::Ipv4Inet, ConversionError> to_inet(const common::Ipv4Inet& inet) {
  // The macro hands a failed check straight back to the caller, so an Ipv4Inet is built only with
  // a prefix of 0 to 32. The address is passed on whole, with no bits masked off here.
  VELMORA_TRY(std::uint8_t prefix, prefix_length(inet.network_length(), 32));
  return velmora::net::Ipv4Inet{to_address(inet.address()), prefix};
}

velmora::Result<velmora::net::Ipv6Inet, ConversionError> to_inet(const common::Ipv6Inet& inet) {
  VELMORA_TRY(std::uint8_t prefix, prefix_length(inet.network_length(), 128));
  return velmora::net::Ipv6Inet{to_address(inet.address()), prefix};
}

velmora::Result<velmora::net::Ipv4Network, ConversionError> to_network(const common::Ipv4Inet& inet) {
  VELMORA_TRY(velmora::net::Ipv4Inet value, to_inet(inet));
  // Two checks apply in turn: to_inet bounds the prefix length, then create decides whether
  // address and prefix form a network. A refusal by create keeps its own message inside the
  // ConversionError.
  auto network = velmora::net::Ipv4Network::create(value.address, value.prefix_len);
  if (!network) return velmora::err(ConversionError{network.error().message()});
  return *network;
}

velmora::Result<velmora::net::Ipv6Network, ConversionError> to_network(const common::Ipv6Inet& inet) {
  VELMORA_TRY(velmora::net::Ipv6Inet value, to_inet(inet));
  auto network = velmora::net::Ipv6Network::create(value.address, value.prefix_len);
  if (!network) return velmora::err(ConversionError{network.error().message()});
  return *network;
}

common::Ipv4Inet inet_message(const velmora::net::Ipv4Inet& inet) {
  common::Ipv4Inet m;
  *m.mutable_address() = ipv4_message(inet.address);
  m.set_network_length(inet.prefix_len);
  return m;
}

common::Ipv6Inet inet_message(const velmora::net::Ipv6Inet& inet) {
  common::Ipv6Inet m;
  *m.mutable_address() = ipv6_message(inet.address);
  m.set_network_length(inet.prefix_len);
  return m;
}

common::Ipv4Inet inet_message(const velmora::net::Ipv4Network& network) {
  // A network travels in the same message as an interface address, so the overload above does the
  // writing and to_network can read the result back.
  return inet_message(velmora::net::Ipv4Inet{network.address(), network.prefix_len()});
}

common::Ipv6Inet inet_message(const velmora::net::Ipv6Network& network) {
  return inet_message(velmora::net::Ipv6Inet{network.address(), network.prefix_len()});
}

velmora::Result<IpInterface, ConversionError> to_interface(const common::IpInet& inet) {
  switch (inet.ip_case()) {
    // The braces give each case its own scope. VELMORA_TRY declares a variable, and a jump to a
    // later case label past its initialisation would not compile.
    case common::IpInet::kIpv4: {
      VELMORA_TRY(velmora::net::Ipv4Inet value, to_inet(inet.ipv4()));
      return IpInterface{velmora::net::IpAddr(value.address), value.prefix_len};
    }
    case common::IpInet::kIpv6: {
      VELMORA_TRY(velmora::net::Ipv6Inet value, to_inet(inet.ipv6()));
      return IpInterface{velmora::net::IpAddr(value.address), value.prefix_len};
    }
    case common::IpInet::IP_NOT_SET: break;
  }
  return velmora::err(ConversionError{"IpInet holds no address"});
}

velmora::net::SocketAddr to_socket_addr(const common::SocketAddr& addr) {
  velmora::net::SocketAddr out;
  switch (addr.ip_case()) {
    case common::SocketAddr::kIpv4:
      out.ip = to_address(addr.ipv4());
      break;
    case common::SocketAddr::kIpv6:
      out.ip = to_address(addr.ipv6());
      break;
    case common::SocketAddr::IP_NOT_SET:
      return out;  // 0.0.0.0 port 0, whatever the port field holds
  }
  // Just the low 16 bits of the port are kept: 65616 (65536 + 80) becomes port 80.
  out.port = static_cast<std::uint16_t>(addr.port() & 0xffff);
  return out;
}

common::SocketAddr socket_addr_message(const velmora::net::SocketAddr& addr) {
  common::SocketAddr m;
  if (addr.is_v4()) {
    *m.mutable_ipv4() = ipv4_message(addr.ip.v4());
  } else {
    *m.mutable_ipv6() = ipv6_message(addr.ip.v6());
  }
  m.set_port(addr.port);
  return m;
}

velmora::Result<velmora::net::Url, ConversionError> to_url(const common::Url& url) {
  auto parsed = velmora::net::Url::parse(url.url());
  // The parser's error is turned into its reason text, so callers see a ConversionError like those
  // of the other readers.
  if (!parsed) return velmora::err(ConversionError{std::string(velmora::net::reason_text(parsed.error()))});
  return *parsed;
}

common::Url url_message(const velmora::net::Url& url) {
  common::Url m;
  m.set_url(url.as_str());
  return m;
}

std::chrono::system_clock::time_point to_time_point(const google::protobuf::Timestamp& timestamp) {
  using Clock = std::chrono::system_clock;
  // With a 64-bit clock count this is 9223372036 - 1 = 9223372035. The spare second leaves room
  // for the nanoseconds added below, which could otherwise exceed the largest count.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<Clock::rep>::max() / 1'000'000'000 - 1;
  // A peer's nanos may lie anywhere in 32 bits; carried into the seconds first, they cannot push a value that
  // passed the bounds below past the clock's limits.
  const json_text::Instant instant = json_text::normalise(timestamp.seconds(), timestamp.nanos());
  if (instant.seconds > kMaxSeconds) return Clock::time_point::max();
  if (instant.seconds < -kMaxSeconds) return Clock::time_point::min();
  // The sum is held in nanoseconds even if the clock ticks more coarsely, so the bounds above must
  // be applied before it is formed.
  auto since_epoch = std::chrono::seconds(instant.seconds) + std::chrono::nanoseconds(instant.nanos);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

google::protobuf::Timestamp timestamp_message(std::chrono::system_clock::time_point time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  // C++ division truncates towards zero, but a Timestamp wants nanos from 0 to 999999999. For -1.5
  // s the division gives -1 and -500000000, which becomes -2 and 500000000, the same instant.
  if (rest < 0) {
    seconds -= 1;
    rest += 1'000'000'000;
  }
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(static_cast<std::int32_t>(rest));
  return t;
}

}  // namespace tarnwick::proto
