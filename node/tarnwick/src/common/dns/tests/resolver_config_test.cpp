/*
 * Feeds literal resolv.conf and hosts text to the parsers and checks what survives: unusable
 * entries are dropped one by one without failing the rest, and a missing file reads as no
 * configuration or an empty table.
 */
#include "tarnwick/dns/resolver_config.hpp"

#include <gtest/gtest.h>

namespace tarnwick::dns {
namespace {

TEST(ResolvConf, ServersInOrderOptionsAndDomainsIgnored) {
  auto config = parse_resolv_conf(
      "# comment\nsearch example.org\ndomain example.org\nnameserver 10.0.0.53\n"
      "nameserver   2001:db8::53 # trailing\nnameserver fe80::1%eth0\nnameserver not-an-address\n"
      "options rotate timeout:3 attempts:4 ndots:2\n");
  ASSERT_TRUE(config.has_value());
  // Four nameserver lines leave two servers: the one with a scope (%eth0) and the one that is no
  // address are dropped, while a trailing comment does no harm.
  ASSERT_EQ(config->name_servers.size(), 2u);
  EXPECT_EQ(config->name_servers[0].to_string(), "10.0.0.53");
  EXPECT_EQ(config->name_servers[1].to_string(), "2001:db8::53");
  EXPECT_EQ(config->options.timeout, std::chrono::seconds(3));
  EXPECT_EQ(config->options.attempts, 4);
  EXPECT_EQ(config->options.ndots, 2);
}

TEST(ResolvConf, DefaultsAndRefusals) {
  auto config = parse_resolv_conf("nameserver 127.0.0.1\noptions timeout:99 attempts:0 ndots:x\n");
  ASSERT_TRUE(config.has_value());
  // Numbers out of range are clamped, not refused: 99 becomes 30 s and 0 attempts becomes 1.
  EXPECT_EQ(config->options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(config->options.attempts, 1);
  EXPECT_EQ(config->options.ndots, 1);
  // Options alone make no configuration; at least one usable name server is needed.
  EXPECT_FALSE(parse_resolv_conf("search a.b\noptions ndots:3\n").has_value());
  EXPECT_FALSE(parse_resolv_conf("").has_value());
  EXPECT_FALSE(read_resolv_conf("/nonexistent/resolv.conf").has_value());
}

TEST(HostsFile, NamesLowerCasedBadLinesSkipped) {
  auto table = parse_hosts(
      "127.0.0.1 localhost Local.Test\n::1 localhost ip6-localhost\nbogus line here\n10.0.0.9\n"
      "10.0.0.7 peer.test # comment peer2.test\n10.0.0.8 peer.test\n");
  ASSERT_EQ(table.count("local.test"), 1u);
  ASSERT_EQ(table["localhost"].size(), 2u);
  EXPECT_EQ(table["localhost"][1].to_string(), "::1");
  // A name repeated on a later line gains that line's address, in file order.
  ASSERT_EQ(table["peer.test"].size(), 2u);
  EXPECT_EQ(table["peer.test"][0].to_string(), "10.0.0.7");
  // Absence is tested with count(), since operator[] would insert an empty entry.
  EXPECT_EQ(table.count("peer2.test"), 0u);
  EXPECT_EQ(table.count("bogus"), 0u);
  EXPECT_TRUE(read_hosts("/nonexistent/hosts").empty());
}

}  // namespace
}  // namespace tarnwick::dns
