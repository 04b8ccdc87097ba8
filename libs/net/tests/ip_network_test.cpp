/*
 * Checks the two readings of "address/length": a network refuses set bits beyond the length, while
 * an inet keeps them and derives its network on request. Both leave out a full length when
 * writing, and refusals are told apart by their message.
 */
#include <gtest/gtest.h>

#include "velmora/net/ip_network.hpp"

namespace velmora::net {
namespace {

TEST(Ipv4NetworkTest, ReadsAndWritesWithoutTheFullLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.3/32", "10.1.2.3"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.0.0/16", "192.168.0.0/16"},
      // A length is a decimal number that fits one byte, leading zeros included.
      {"10.1.2.0/0024", "10.1.2.0/24"},
      {"10.1.2.3/00000032", "10.1.2.3"},
  };
  for (const auto& [text, written] : cases) {
    auto network = parse_ipv4_network(text);
    ASSERT_TRUE(network) << text;
    EXPECT_EQ(to_string(*network), written);
    EXPECT_EQ(*parse_ipv4_network(written), *network);
  }
}

TEST(Ipv4NetworkTest, RefusalMessages) {
  // The value limit applies, not the digit count: 0256 is too large for a byte, though 0024 is
  // accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.3/24", "host part of address was not zero"},
      {"10.1.2/24", "couldn't parse address in network: invalid IPv4 address syntax"},
      {"10.1.2.0/abc", "couldn't parse length in network: invalid digit found in number"},
      {"10.1.2.0/", "couldn't parse length in network: cannot parse a number from empty text"},
      {"10.1.2.0/256", "couldn't parse length in network: number too large to fit in one byte"},
      {"10.1.2.0/0256", "couldn't parse length in network: number too large to fit in one byte"},
      {"10.1.2.0/+24", "couldn't parse length in network: invalid digit found in number"},
  };
  for (const auto& [text, message] : cases) {
    auto network = parse_ipv4_network(text);
    ASSERT_FALSE(network) << text;
    EXPECT_EQ(network.error().message(), message);
  }
  // 33 fits in a byte, so it passes the number reader and fails the later check against 32. Only
  // the start of the message and both numbers are pinned.
  auto too_long = parse_ipv4_network("10.1.2.0/33");
  ASSERT_FALSE(too_long);
  const std::string message = too_long.error().message();
  EXPECT_EQ(message.rfind("invalid length for network: ", 0), 0u) << message;
  EXPECT_NE(message.find("33"), std::string::npos);
  EXPECT_NE(message.find("32"), std::string::npos);
}

TEST(Ipv4NetworkTest, InetKeepsHostBits) {
  auto inet = parse_ipv4_inet("10.1.2.3/24");
  ASSERT_TRUE(inet);
  EXPECT_EQ(to_string(*inet), "10.1.2.3/24");
  EXPECT_EQ(to_string(inet->network()), "10.1.2.0/24");
  EXPECT_TRUE(inet->network().contains(inet->address));
  EXPECT_FALSE(inet->network().contains(*parse_ipv4_addr("10.1.3.1")));
}

TEST(Ipv6NetworkTest, HostBitsAndFullLength) {
  EXPECT_FALSE(parse_ipv6_network("2001:db8::1/64"));
  auto network = parse_ipv6_network("2001:db8::/64");
  ASSERT_TRUE(network);
  EXPECT_EQ(to_string(*network), "2001:db8::/64");
  EXPECT_EQ(to_string(*parse_ipv6_network("fd00::1")), "fd00::1");
  EXPECT_EQ(to_string(*parse_ipv6_inet("fd00::1/64")), "fd00::1/64");
  EXPECT_EQ(to_string(*parse_ipv6_inet("fd00::1/0064")), "fd00::1/64");
  EXPECT_FALSE(parse_ipv6_inet("fd00::1/129"));
  // 8000 sets the top bit of the third group, the 33rd bit of the address: inside the prefix at
  // /33, a host bit at /32.
  EXPECT_TRUE(parse_ipv6_network("2001:db8:8000::/33"));
  EXPECT_FALSE(parse_ipv6_network("2001:db8:8000::/32"));
}

}  // namespace
}  // namespace velmora::net
