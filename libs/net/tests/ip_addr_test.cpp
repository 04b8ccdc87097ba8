/*
 * Pins the text grammar of IP and socket addresses: each table pairs an input with the canonical
 * text its parsed value must write. Refusals check the message too, which is one fixed text per
 * parser. The last test takes the sockaddr route instead and must return an equal value.
 */
#include <gtest/gtest.h>

#include "velmora/net/ip_addr.hpp"
#include "velmora/net/socket_addr.hpp"

namespace velmora::net {
namespace {

TEST(IpAddrTest, ReadsAndWritesBothFamilies) {
  // The longest run of zero groups becomes "::" and the first wins a tie, so 2001:db8:0:0:1:0:0:1
  // shortens its earlier pair. A lone zero group is written as 0, even where the input had "::"
  // for it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
  };
  for (const auto& [text, written] : cases) {
    auto addr = parse_ip_addr(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(to_string(*addr), written) << text;
  }
}

TEST(IpAddrTest, RefusesLooseForms) {
  for (const char* text : {"010.0.0.1", "10.0.0", "10.0.0.1/24", "[fd00::1]", "10.0.0.256", "1.2.3.4.5",
                           "fd00::1%3", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", ":1", "1:", "::1.2.3",
                           "1.2.3.4::", " 10.0.0.1", "", "0x1.0.0.0"}) {
    auto addr = parse_ip_addr(text);
    ASSERT_FALSE(addr) << text;
    EXPECT_EQ(addr.error().message(), "invalid IP address syntax");
  }
}

TEST(SocketAddrTest, ReadsAndWritesTheTwoForms) {
  // Scope 0 counts as no scope, so %0 vanishes on writing while %3 stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:11010", "0.0.0.0:11010"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"[::]:65535", "[::]:65535"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},
      {"[FD00:0::1]:1", "[fd00::1]:1"},
  };
  for (const auto& [text, written] : cases) {
    auto addr = parse_socket_addr(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(to_string(*addr), written) << text;
  }
  auto scoped = parse_socket_addr("[fe80::1%3]:80");
  EXPECT_EQ(scoped->scope_id, 3u);
}

TEST(SocketAddrTest, RefusesHostNamesAndBadPorts) {
  // Ports are unsigned digits up to 65535, brackets belong to IPv6 alone, and a scope must be
  // numeric.
  for (const char* text : {"localhost:80", "10.0.0.1", "10.0.0.1:65536", "10.0.0.1:", "10.0.0.1:-1", "fd00::1:80",
                           "[fd00::1]", "[fd00::1]:", "[fd00::1%eth0]:1", "[10.0.0.1]:1", ":80", "10.0.0.1:+1"}) {
    auto addr = parse_socket_addr(text);
    ASSERT_FALSE(addr) << text;
    EXPECT_EQ(addr.error().message(), "invalid socket address syntax");
  }
}

TEST(SocketAddrTest, ConvertsToAndFromSockaddr) {
  for (const char* text : {"192.168.1.2:5353", "[fe80::2%7]:9"}) {
    auto addr = parse_socket_addr(text);
    ASSERT_TRUE(addr);
    // Large enough for either family; the returned length tells from_sockaddr how many bytes
    // count.
    sockaddr_storage storage;
    socklen_t length = addr->to_sockaddr(storage);
    auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *addr);
  }
}

}  // namespace
}  // namespace velmora::net
