// The address, identifier and URL messages as the node's ordinary values.
#include <gtest/gtest.h>

#include <limits>

// Node code that includes this header often has its own tarnwick::common open already; the header must still
// name the message package, not that namespace.
namespace tarnwick::common {}

#include "tarnwick/proto/conversions.hpp"

namespace {

using namespace tarnwick::proto;
namespace net = velmora::net;

net::IpAddr ip(const char* text) { return *net::parse_ip_addr(text); }

TEST(Conversions, IdentifiersAndAddresses) {
  Uuid16 bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  common::UUID uuid = uuid_message(bytes);
  EXPECT_EQ(uuid.part1(), 1122867u);
  EXPECT_EQ(uuid.part2(), 1146447479u);
  EXPECT_EQ(uuid.part3(), 2291772091u);
  EXPECT_EQ(uuid.part4(), 3437096703u);
  EXPECT_EQ(to_uuid(uuid), bytes);

  EXPECT_EQ(ipv4_message(*net::parse_ipv4_addr("192.168.1.1")).addr(), 3232235777u);
  common::Ipv4Addr v4;
  v4.set_addr(16909060);
  EXPECT_EQ(net::to_string(to_address(v4)), "1.2.3.4");
  common::Ipv6Addr v6 = ipv6_message(*net::parse_ipv6_addr("2001:db8::1"));
  EXPECT_EQ(v6.part1(), 536939960u);
  EXPECT_EQ(v6.part4(), 1u);
  EXPECT_EQ(net::to_string(to_address(v6)), "2001:db8::1");
  EXPECT_FALSE(to_address(common::IpAddr{}));
  EXPECT_EQ(net::to_string(*to_address(ip_message(ip("fe80::2")))), "fe80::2");
}

TEST(Conversions, SocketAddresses) {
  common::SocketAddr no_ip;
  no_ip.set_port(80);
  EXPECT_EQ(net::to_string(to_socket_addr(no_ip)), "0.0.0.0:0");
  common::SocketAddr local;
  local.mutable_ipv4()->set_addr(2130706433);
  local.set_port(65536 + 80);
  EXPECT_EQ(net::to_string(to_socket_addr(local)), "127.0.0.1:80");
  auto back = socket_addr_message(*net::parse_socket_addr("[::1]:443"));
  EXPECT_TRUE(back.has_ipv6());
  EXPECT_EQ(back.port(), 443u);
  EXPECT_EQ(net::to_string(to_socket_addr(back)), "[::1]:443");
}

TEST(Conversions, NetworksAndPrefixes) {
  common::Ipv4Inet inet;
  inet.set_network_length(24);
  EXPECT_EQ(net::to_string(*to_inet(inet)), "0.0.0.0/24");
  inet.set_network_length(280);
  EXPECT_EQ(to_inet(inet)->prefix_len, 24);
  inet.set_network_length(33);
  EXPECT_FALSE(to_inet(inet));
  inet.mutable_address()->set_addr(net::parse_ipv4_addr("10.1.2.0")->to_u32());
  inet.set_network_length(16);
  EXPECT_EQ(net::to_string(*to_inet(inet)), "10.1.2.0/16");
  EXPECT_FALSE(to_network(inet));
  inet.mutable_address()->set_addr(net::parse_ipv4_addr("10.1.0.0")->to_u32());
  EXPECT_EQ(net::to_string(*to_network(inet)), "10.1.0.0/16");
  common::Ipv6Inet v6;
  v6.set_network_length(129);
  EXPECT_FALSE(to_inet(v6));
  v6.set_network_length(64);
  EXPECT_EQ(net::to_string(*to_network(v6)), "::/64");
  EXPECT_EQ(inet_message(*net::parse_ipv6_inet("2001:db8::5/64")).network_length(), 64u);
  EXPECT_EQ(inet_message(*net::parse_ipv4_network("10.0.0.0/8")).network_length(), 8u);
  common::IpInet both;
  EXPECT_FALSE(to_interface(both));
  *both.mutable_ipv4() = inet_message(*net::parse_ipv4_inet("192.168.0.7/24"));
  EXPECT_EQ(net::to_string(to_interface(both)->address), "192.168.0.7");
  EXPECT_EQ(to_interface(both)->prefix_len, 24);
}

TEST(Conversions, UrlsAndTimestamps) {
  common::Url url;
  url.set_url("TCP://1.2.3.4:11010");
  EXPECT_EQ(to_url(url)->as_str(), "tcp://1.2.3.4:11010");
  url.set_url("no url");
  EXPECT_FALSE(to_url(url));
  EXPECT_EQ(url_message(*net::Url::parse("udp://[::1]:5")).url(), "udp://[::1]:5");

  auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'704'067'200'123'456'789));
  google::protobuf::Timestamp t = timestamp_message(now);
  EXPECT_EQ(t.seconds(), 1704067200);
  EXPECT_EQ(t.nanos(), 123456789);
  EXPECT_EQ(to_time_point(t), now);
  auto before = timestamp_message(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1)));
  EXPECT_EQ(before.seconds(), -1);
  EXPECT_EQ(before.nanos(), 999999999);
}

TEST(Conversions, TimestampsWithNanosOutsideOneSecondSaturate) {
  using Clock = std::chrono::system_clock;
  // Peers may send nanos anywhere in 32 bits; near the clock's limits they carry it past them.
  const std::int64_t near_limit = std::numeric_limits<Clock::rep>::max() / 1'000'000'000 - 1;
  google::protobuf::Timestamp late;
  late.set_seconds(near_limit);
  late.set_nanos(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_time_point(late), Clock::time_point::max());
  google::protobuf::Timestamp early;
  early.set_seconds(-near_limit);
  early.set_nanos(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_time_point(early), Clock::time_point::min());
  // Away from the limits such nanos simply carry into the seconds.
  google::protobuf::Timestamp carried;
  carried.set_seconds(10);
  carried.set_nanos(-1);
  EXPECT_EQ(to_time_point(carried), Clock::time_point(std::chrono::nanoseconds(9'999'999'999)));
}

}  // namespace
