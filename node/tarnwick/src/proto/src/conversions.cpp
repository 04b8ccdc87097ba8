#include "tarnwick/proto/conversions.hpp"

#include <limits>

namespace tarnwick::proto {
namespace {

std::uint32_t word(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

void put_word(std::uint8_t* b, std::uint32_t w) {
  b[0] = static_cast<std::uint8_t>(w >> 24);
  b[1] = static_cast<std::uint8_t>(w >> 16);
  b[2] = static_cast<std::uint8_t>(w >> 8);
  b[3] = static_cast<std::uint8_t>(w);
}

velmora::Result<unsigned short, ConversionError> prefix_length(std::uint32_t network_length, unsigned max) {
  unsigned prefix = network_length & 0xff;
  if (prefix > max) {
    return velmora::err(ConversionError{"network length " + std::to_string(prefix) + " exceeds " + std::to_string(max)});
  }
  return static_cast<unsigned short>(prefix);
}

}  // namespace

Uuid16 to_uuid(const common::UUID& uuid) {
  Uuid16 bytes{};
  put_word(&bytes[0], uuid.part1());
  put_word(&bytes[4], uuid.part2());
  put_word(&bytes[8], uuid.part3());
  put_word(&bytes[12], uuid.part4());
  return bytes;
}

common::UUID uuid_message(const Uuid16& bytes) {
  common::UUID uuid;
  uuid.set_part1(word(&bytes[0]));
  uuid.set_part2(word(&bytes[4]));
  uuid.set_part3(word(&bytes[8]));
  uuid.set_part4(word(&bytes[12]));
  return uuid;
}

boost::asio::ip::address_v4 to_address(const common::Ipv4Addr& addr) { return boost::asio::ip::address_v4(addr.addr()); }

boost::asio::ip::address_v6 to_address(const common::Ipv6Addr& addr) {
  boost::asio::ip::address_v6::bytes_type bytes{};
  put_word(&bytes[0], addr.part1());
  put_word(&bytes[4], addr.part2());
  put_word(&bytes[8], addr.part3());
  put_word(&bytes[12], addr.part4());
  return boost::asio::ip::address_v6(bytes);
}

velmora::Result<boost::asio::ip::address, ConversionError> to_address(const common::IpAddr& addr) {
  switch (addr.ip_case()) {
    case common::IpAddr::kIpv4: return boost::asio::ip::address(to_address(addr.ipv4()));
    case common::IpAddr::kIpv6: return boost::asio::ip::address(to_address(addr.ipv6()));
    case common::IpAddr::IP_NOT_SET: break;
  }
  return velmora::err(ConversionError{"IpAddr holds no address"});
}

common::Ipv4Addr ipv4_message(const boost::asio::ip::address_v4& addr) {
  common::Ipv4Addr m;
  m.set_addr(addr.to_uint());
  return m;
}

common::Ipv6Addr ipv6_message(const boost::asio::ip::address_v6& addr) {
  auto bytes = addr.to_bytes();
  common::Ipv6Addr m;
  m.set_part1(word(&bytes[0]));
  m.set_part2(word(&bytes[4]));
  m.set_part3(word(&bytes[8]));
  m.set_part4(word(&bytes[12]));
  return m;
}

common::IpAddr ip_message(const boost::asio::ip::address& addr) {
  common::IpAddr m;
  if (addr.is_v4()) {
    *m.mutable_ipv4() = ipv4_message(addr.to_v4());
  } else {
    *m.mutable_ipv6() = ipv6_message(addr.to_v6());
  }
  return m;
}

velmora::Result<boost::asio::ip::network_v4, ConversionError> to_interface(const common::Ipv4Inet& inet) {
  VELMORA_TRY(unsigned short prefix, prefix_length(inet.network_length(), 32));
  return boost::asio::ip::network_v4(to_address(inet.address()), prefix);
}

velmora::Result<boost::asio::ip::network_v6, ConversionError> to_interface(const common::Ipv6Inet& inet) {
  VELMORA_TRY(unsigned short prefix, prefix_length(inet.network_length(), 128));
  return boost::asio::ip::network_v6(to_address(inet.address()), prefix);
}

velmora::Result<IpInterface, ConversionError> to_interface(const common::IpInet& inet) {
  switch (inet.ip_case()) {
    case common::IpInet::kIpv4: {
      VELMORA_TRY(auto net, to_interface(inet.ipv4()));
      return IpInterface{boost::asio::ip::address(net.address()), net.prefix_length()};
    }
    case common::IpInet::kIpv6: {
      VELMORA_TRY(auto net, to_interface(inet.ipv6()));
      return IpInterface{boost::asio::ip::address(net.address()), net.prefix_length()};
    }
    case common::IpInet::IP_NOT_SET: break;
  }
  return velmora::err(ConversionError{"IpInet holds no address"});
}

velmora::Result<boost::asio::ip::network_v4, ConversionError> to_network(const common::Ipv4Inet& inet) {
  VELMORA_TRY(auto net, to_interface(inet));
  if (net.network() != net.address()) {
    return velmora::err(ConversionError{net.to_string() + " has address bits set beyond its prefix"});
  }
  return net;
}

velmora::Result<boost::asio::ip::network_v6, ConversionError> to_network(const common::Ipv6Inet& inet) {
  VELMORA_TRY(auto net, to_interface(inet));
  if (net.network() != net.address()) {
    return velmora::err(ConversionError{net.to_string() + " has address bits set beyond its prefix"});
  }
  return net;
}

common::Ipv4Inet inet_message(const boost::asio::ip::network_v4& net) {
  common::Ipv4Inet m;
  *m.mutable_address() = ipv4_message(net.address());
  m.set_network_length(net.prefix_length());
  return m;
}

common::Ipv6Inet inet_message(const boost::asio::ip::network_v6& net) {
  common::Ipv6Inet m;
  *m.mutable_address() = ipv6_message(net.address());
  m.set_network_length(net.prefix_length());
  return m;
}

boost::asio::ip::address socket_address(const common::SocketAddr& addr) {
  switch (addr.ip_case()) {
    case common::SocketAddr::kIpv4: return boost::asio::ip::address(to_address(addr.ipv4()));
    case common::SocketAddr::kIpv6: return boost::asio::ip::address(to_address(addr.ipv6()));
    case common::SocketAddr::IP_NOT_SET: break;
  }
  return boost::asio::ip::address(boost::asio::ip::address_v4::any());
}

common::SocketAddr socket_addr_message(const boost::asio::ip::address& address, std::uint16_t port) {
  common::SocketAddr m;
  if (address.is_v4()) {
    *m.mutable_ipv4() = ipv4_message(address.to_v4());
  } else {
    *m.mutable_ipv6() = ipv6_message(address.to_v6());
  }
  m.set_port(port);
  return m;
}

std::chrono::system_clock::time_point to_time_point(const google::protobuf::Timestamp& timestamp) {
  using std::chrono::nanoseconds;
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<Clock::rep>::max() / 1'000'000'000 - 1;
  if (timestamp.seconds() > kMaxSeconds) return Clock::time_point::max();
  if (timestamp.seconds() < -kMaxSeconds) return Clock::time_point::min();
  auto since_epoch = std::chrono::seconds(timestamp.seconds()) + nanoseconds(timestamp.nanos());
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

google::protobuf::Timestamp timestamp_message(std::chrono::system_clock::time_point time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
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
