// The address and identifier messages as ordinary values.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/proto/conversions.hpp"

namespace {

using namespace tarnwick::proto;
namespace ip = boost::asio::ip;

TEST(Conversions, IdentifiersAndAddresses) {
  Uuid16 bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  common::UUID uuid = uuid_message(bytes);
  EXPECT_EQ(uuid.part1(), 1122867u);
  EXPECT_EQ(uuid.part2(), 1146447479u);
  EXPECT_EQ(uuid.part3(), 2291772091u);
  EXPECT_EQ(uuid.part4(), 3437096703u);
  EXPECT_EQ(to_uuid(uuid), bytes);

  EXPECT_EQ(ipv4_message(ip::make_address_v4("192.168.1.1")).addr(), 3232235777u);
  EXPECT_EQ(to_address(ipv4_message(ip::make_address_v4("10.2.3.4"))).to_string(), "10.2.3.4");
  common::Ipv6Addr v6 = ipv6_message(ip::make_address_v6("2001:db8::1"));
  EXPECT_EQ(v6.part1(), 536939960u);
  EXPECT_EQ(v6.part4(), 1u);
  EXPECT_EQ(to_address(v6).to_string(), "2001:db8::1");
  EXPECT_FALSE(to_address(common::IpAddr{}));
  EXPECT_EQ(to_address(ip_message(ip::make_address("fe80::2")))->to_string(), "fe80::2");
}

TEST(Conversions, SocketAddresses) {
  common::SocketAddr no_ip;
  no_ip.set_port(80);
  EXPECT_EQ(to_endpoint<ip::udp>(no_ip), ip::udp::endpoint(ip::make_address("0.0.0.0"), 0));
  common::SocketAddr local;
  local.mutable_ipv4()->set_addr(2130706433);
  local.set_port(65536 + 80);
  EXPECT_EQ(to_endpoint<ip::tcp>(local), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 80));
  auto back = socket_addr_message(ip::tcp::endpoint(ip::make_address("::1"), 443));
  EXPECT_TRUE(back.has_ipv6());
  EXPECT_EQ(back.port(), 443u);
  EXPECT_EQ(to_endpoint<ip::tcp>(back).address().to_string(), "::1");
}

TEST(Conversions, NetworksAndPrefixes) {
  common::Ipv4Inet inet;
  inet.set_network_length(24);
  EXPECT_EQ(to_interface(inet)->to_string(), "0.0.0.0/24");
  inet.set_network_length(280);
  EXPECT_EQ(to_interface(inet)->prefix_length(), 24);
  inet.set_network_length(33);
  EXPECT_FALSE(to_interface(inet));
  inet.mutable_address()->set_addr(ip::make_address_v4("10.1.2.0").to_uint());
  inet.set_network_length(16);
  EXPECT_EQ(to_interface(inet)->to_string(), "10.1.2.0/16");
  EXPECT_FALSE(to_network(inet));
  inet.mutable_address()->set_addr(ip::make_address_v4("10.1.0.0").to_uint());
  EXPECT_TRUE(to_network(inet));
  common::Ipv6Inet v6;
  v6.set_network_length(129);
  EXPECT_FALSE(to_interface(v6));
  v6.set_network_length(64);
  EXPECT_EQ(to_network(v6)->to_string(), "::/64");
  EXPECT_EQ(inet_message(ip::make_network_v6("2001:db8::5/64")).network_length(), 64u);
  common::IpInet both;
  EXPECT_FALSE(to_interface(both));
  *both.mutable_ipv4() = inet_message(ip::make_network_v4("192.168.0.7/24"));
  EXPECT_EQ(to_interface(both)->address.to_string(), "192.168.0.7");
  EXPECT_EQ(to_interface(both)->prefix_length, 24);
}

TEST(Conversions, Timestamps) {
  auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'704'067'200'123'456'789));
  google::protobuf::Timestamp t = timestamp_message(now);
  EXPECT_EQ(t.seconds(), 1704067200);
  EXPECT_EQ(t.nanos(), 123456789);
  EXPECT_EQ(to_time_point(t), now);
  auto before = timestamp_message(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1)));
  EXPECT_EQ(before.seconds(), -1);
  EXPECT_EQ(before.nanos(), 999999999);
}

}  // namespace
