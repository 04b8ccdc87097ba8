// The operations of ConfigLoader on a loaded record.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "config_test_support.hpp"
#include "tarnwick/common/secret_digest.hpp"

namespace tarnwick::config {
namespace {

using testing::load_ok;

// The parse result is dereferenced without a check, so pass only literals that parse_ipv4_network
// accepts; a bad literal would not show up as an ordinary test failure.
velmora::net::Ipv4Network net4(const char* text) { return *velmora::net::parse_ipv4_network(text); }

TEST(ConfigAccessTest, Ipv4TextsReadWithTheirRules) {
  // Pairs of stored text and the text read back. A bare address and a /32 both read as /24, while
  // /8 and /0 keep their length, so a length of zero is not mistaken for a missing one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.3", "10.1.2.3/24"}, {"10.1.2.3/32", "10.1.2.3/24"}, {"10.1.2.3/8", "10.1.2.3/8"},
      {"10.1.2.3/0", "10.1.2.3/0"}};
  for (const auto& [stored, read] : cases) {
    auto config = load_ok("ipv4 = \"" + stored + "\"\n");
    auto inet = config->get_ipv4();
    ASSERT_TRUE(inet) << stored;
    EXPECT_EQ(velmora::net::to_string(*inet), read);
  }
  // Text that is no address still loads. The getter returns empty, but the dump keeps the text as
  // it was written.
  auto bad = load_ok("ipv4 = \"not an address\"\n");
  EXPECT_FALSE(bad->get_ipv4());
  EXPECT_NE(bad->dump().find("ipv4 = \"not an address\""), std::string::npos);

  auto config = load_ok("");
  config->set_ipv4(*velmora::net::parse_ipv4_inet("10.1.2.3/32"));
  EXPECT_NE(config->dump().find("ipv4 = \"10.1.2.3\"\n"), std::string::npos);
  EXPECT_EQ(config->get_ipv4()->prefix_len, 24);
  config->set_ipv4(*velmora::net::parse_ipv4_inet("10.1.2.3/16"));
  EXPECT_NE(config->dump().find("ipv4 = \"10.1.2.3/16\"\n"), std::string::npos);
  // Setting nothing removes the key instead of writing an empty value.
  config->set_ipv4(std::nullopt);
  EXPECT_EQ(config->dump().find("ipv4"), std::string::npos);
}

TEST(ConfigAccessTest, Ipv6TextsAndPublicPrefix) {
  auto config = load_ok("");
  // The redundant zero group in fd00:0::1 shows that the dump writes the shortened form. A /128 is
  // stored bare as well, but unlike IPv4 a bare IPv6 address reads back with its full length of
  // 128.
  config->set_ipv6(*velmora::net::parse_ipv6_inet("fd00:0::1/128"));
  EXPECT_NE(config->dump().find("ipv6 = \"fd00::1\"\n"), std::string::npos);
  EXPECT_EQ(config->get_ipv6()->prefix_len, 128);
  config->set_ipv6(*velmora::net::parse_ipv6_inet("fd00::1/64"));
  EXPECT_NE(config->dump().find("ipv6 = \"fd00::1/64\"\n"), std::string::npos);
  EXPECT_EQ(config->get_ipv6()->prefix_len, 64);

  // The prefix must be a network: 2001:db8::1/64 has a host bit set, so the getter returns empty
  // although the load succeeds.
  EXPECT_FALSE(load_ok("ipv6_public_addr_prefix = \"2001:db8::1/64\"\n")->get_ipv6_public_addr_prefix());
  auto prefix = load_ok("ipv6_public_addr_prefix = \"2001:db8::/64\"\n")->get_ipv6_public_addr_prefix();
  ASSERT_TRUE(prefix);
  EXPECT_EQ(velmora::net::to_string(*prefix), "2001:db8::/64");
}

TEST(ConfigAccessTest, SwitchesStoreExplicitValues) {
  auto config = load_ok("");
  EXPECT_FALSE(config->get_dhcp());
  EXPECT_FALSE(config->get_ipv6_public_addr_auto());
  // False is also what an absent switch reads as, yet a set false is written out, so the dump
  // tells an explicit choice from no choice.
  config->set_dhcp(false);
  config->set_ipv6_public_addr_provider(false);
  config->set_ipv6_public_addr_auto(true);
  const std::string dumped = config->dump();
  EXPECT_NE(dumped.find("dhcp = false"), std::string::npos);
  EXPECT_NE(dumped.find("ipv6_public_addr_provider = false"), std::string::npos);
  EXPECT_TRUE(config->get_ipv6_public_addr_auto());
}

TEST(ConfigAccessTest, HostNameIsSanitisedAndStoredBack) {
  // The doubled backslash leaves the escape for TOML to decode into a tab. The tab is dropped from
  // the name, and the dump taken after the read holds the cleaned name.
  auto tab = load_ok("hostname = \"my\\thost\"\n");
  EXPECT_EQ(tab->get_hostname(), "myhost");
  EXPECT_NE(tab->dump().find("hostname = \"myhost\""), std::string::npos);

  const std::string forty(40, 'h');
  auto long_name = load_ok("hostname = \"" + forty + "\"\n");
  EXPECT_EQ(long_name->get_hostname(), std::string(32, 'h'));
  EXPECT_NE(long_name->dump().find("hostname = \"" + std::string(32, 'h') + "\""), std::string::npos);

  // Thirty-two characters, not bytes; C1 controls are dropped as well.
  const std::string wide = std::string("\u00e9") + std::string(35, 'x');
  // In UTF-8 the first letter takes two bytes, so the expected result has 32 characters in 33
  // bytes. A cut at 32 bytes would leave 30 of the x's instead of 31.
  auto wide_name = load_ok("hostname = \"" + wide + "\\u0085\"\n");
  EXPECT_EQ(wide_name->get_hostname(), "\u00e9" + std::string(31, 'x'));

  // Nothing is left once the controls are dropped, so the machine's name is returned and the key
  // disappears from the record. An empty and an absent name take the same fallback.
  auto controls = load_ok("hostname = \"\\u0001\\u0002\\u009f\"\n");
  EXPECT_EQ(controls->get_hostname(), system_host_name());
  EXPECT_EQ(controls->dump().find("hostname"), std::string::npos);
  EXPECT_EQ(load_ok("hostname = \"\"\n")->get_hostname(), system_host_name());
  EXPECT_EQ(load_ok("")->get_hostname(), system_host_name());
}

TEST(ConfigAccessTest, ProxiedNetworks) {
  auto config = load_ok("");
  // A mapping needs equal prefix lengths; 24 against 16 is refused. The entry is not added, but
  // the dump then shows an empty list where the key was absent before.
  auto refused = config->add_proxy_cidr(net4("10.0.0.0/24"), net4("192.168.0.0/16"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Mapped CIDR must have the same network length as the original CIDR: 24 != 16");
  EXPECT_NE(config->dump().find("proxy_network = []"), std::string::npos);

  // Adding the same network twice succeeds both times and keeps one entry.
  ASSERT_TRUE(config->add_proxy_cidr(net4("10.0.0.0/24"), std::nullopt));
  ASSERT_TRUE(config->add_proxy_cidr(net4("10.0.0.0/24"), std::nullopt));
  EXPECT_EQ(config->get_proxy_cidrs().size(), 1u);
  ASSERT_TRUE(config->add_proxy_cidr(net4("10.0.0.0/24"), net4("192.168.1.0/24")));
  ASSERT_TRUE(config->add_proxy_cidr(net4("10.9.0.0/16"), std::nullopt));
  EXPECT_EQ(config->get_proxy_cidrs().size(), 3u);
  // Removal goes by the original network alone and takes the mapped and the unmapped entry
  // together, from three entries to one.
  config->remove_proxy_cidr(net4("10.0.0.0/24"));
  auto left = config->get_proxy_cidrs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(velmora::net::to_string(left[0].cidr), "10.9.0.0/16");
  // Removing the last entry leaves an empty list, whereas clearing drops the key. A removal on an
  // absent list does not bring the key back.
  config->remove_proxy_cidr(net4("10.9.0.0/16"));
  EXPECT_NE(config->dump().find("proxy_network = []"), std::string::npos);
  config->clear_proxy_cidrs();
  EXPECT_EQ(config->dump().find("proxy_network"), std::string::npos);
  config->remove_proxy_cidr(net4("10.9.0.0/16"));
  EXPECT_EQ(config->dump().find("proxy_network"), std::string::npos);
}

TEST(ConfigAccessTest, InstanceIdIsMadeOnceEvenUnderConcurrentFirstReads) {
  auto config = load_ok("");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no element moves
  // while others are being written.
  std::vector<common::Uuid> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = config->get_id(); });
  }
  // The joins must come before the ids are compared, since they make the threads' writes visible
  // here.
  for (auto& t : threads) t.join();
  for (const auto& id : seen) EXPECT_EQ(id, seen[0]);
  EXPECT_EQ(seen[0].version(), 4);
  // The top two bits must be 10, which puts this byte between 0x80 and 0xBF.
  EXPECT_EQ(seen[0].bytes[8] & 0xC0, 0x80) << "RFC 4122 variant bits";
  EXPECT_NE(config->dump().find("instance_id = \"" + to_string(seen[0]) + "\""), std::string::npos);
}

TEST(ConfigAccessTest, DefaultsOnReadAreNotStored) {
  auto config = TomlConfigLoader::new_from_str("").value();
  // Loading fills in an identity with a digest, so one without a digest has to be set afterwards.
  config->set_network_identity(NetworkIdentity{"x", std::nullopt, std::nullopt});
  // A present identity is returned as stored, digest absent included.
  EXPECT_FALSE(config->get_network_identity().network_secret_digest);

  // An empty instance name is a stored value and is returned as such; "default" stands in for an
  // absent key. The host name differs, as there an empty text falls back too.
  auto empty_name = load_ok("instance_name = \"\"\n");
  EXPECT_EQ(empty_name->get_inst_name(), "");
  EXPECT_EQ(load_ok("")->get_inst_name(), "default");
  auto fresh = load_ok("");
  // get_listeners tells an absent list from a present one, while get_listener_uris and
  // get_mapped_listeners give an empty list for an absent key.
  EXPECT_FALSE(fresh->get_listeners());
  EXPECT_TRUE(fresh->get_listener_uris().empty());
  EXPECT_TRUE(fresh->get_mapped_listeners().empty());
  // These reads must leave the dump unchanged. get_id does not belong among them, because its
  // first read stores the new id.
  const std::string before = fresh->dump();
  (void)fresh->get_inst_name();
  (void)fresh->get_proxy_cidrs();
  (void)fresh->get_peers();
  EXPECT_EQ(fresh->dump(), before);
}

TEST(ConfigAccessTest, OriginFlag) {
  auto config = load_ok("");
  EXPECT_FALSE(config->get_origin_flag());
  config->set_origin_flag(true);
  EXPECT_TRUE(config->get_origin_flag());
  config->set_origin_flag(false);
  EXPECT_FALSE(config->get_origin_flag());
}

TEST(ConfigAccessTest, SettersReplaceWholeValues) {
  auto config = load_ok("");
  config->set_peers({});
  EXPECT_NE(config->dump().find("peer = []"), std::string::npos);
  config->set_listeners({*velmora::net::Url::parse("tcp://0.0.0.0:1")});
  // The type is spelled out because a bare pair of braces would build an empty optional, which
  // means no routes key rather than an empty list.
  config->set_routes(std::vector<velmora::net::Ipv4Network>{});
  EXPECT_TRUE(config->get_routes().has_value());
  config->set_routes(std::nullopt);
  EXPECT_FALSE(config->get_routes().has_value());
  config->set_exit_nodes({*velmora::net::parse_ip_addr("10.0.0.1")});
  config->set_tcp_whitelist({"80", "8000-9000"});
  EXPECT_EQ(config->get_tcp_whitelist(), (std::vector<std::string>{"80", "8000-9000"}));
  config->set_credential_file(std::filesystem::path("/var/lib/tw/credentials.json"));
  EXPECT_NE(config->dump().find("credential_file = \"/var/lib/tw/credentials.json\""), std::string::npos);
  config->set_credential_file(std::nullopt);
  EXPECT_EQ(config->dump().find("credential_file"), std::string::npos);
  ::common::SecureModeConfig secure;
  secure.set_enabled(true);
  config->set_secure_mode(secure);
  EXPECT_TRUE(config->get_secure_mode()->enabled());
  config->set_secure_mode(std::nullopt);
  EXPECT_FALSE(config->get_secure_mode());
}

}  // namespace
}  // namespace tarnwick::config
