// Our TOML dumps against Python's own TOML peers: tomllib (Python 3.11) must read every dump, and the same
// document written by Python in other layouts (python3-toml's sections, inline tables, dotted keys) must load
// into a record that dumps to the same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config_test_support.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::config {
namespace {

using testing::load_ok;

const char* const kDeclarationOrder[] = {
    "netns", "hostname", "instance_name", "instance_id", "ipv4", "ipv6", "ipv6_public_addr_provider",
    "ipv6_public_addr_auto", "ipv6_public_addr_prefix", "dhcp", "network_identity", "listeners", "mapped_listeners",
    "exit_nodes", "peer", "proxy_network", "vpn_portal_config", "routes", "socks5_proxy", "port_forward",
    "secure_mode", "flags", "acl", "tcp_whitelist", "udp_whitelist", "stun_servers", "stun_servers_v6",
    "credential_file", "source"};

const std::vector<std::string> kConfigs = {
    "",
    // Every key, with texts that need escapes.
    R"(source = { source = "webhook" }
credential_file = "/var/lib/tw/cred\"s.json"
stun_servers_v6 = []
stun_servers = ["txt:stun.example.net", "stun.example.org"]
udp_whitelist = ["53", "5000-6000"]
tcp_whitelist = ["22"]
netns = "ns-1"
hostname = "h\u00f6st \"quoted\" \\ back\ttab"
instance_name = "inst"
instance_id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
ipv4 = "10.144.144.1/24"
ipv6 = "fd00::1/64"
ipv6_public_addr_provider = true
ipv6_public_addr_auto = false
ipv6_public_addr_prefix = "2001:db8::/64"
dhcp = false
listeners = ["TCP://0.0.0.0:11010", "udp://[::]:11010", "wg://0.0.0.0:11011"]
mapped_listeners = ["tcp://203.0.113.5:11010"]
exit_nodes = ["10.144.144.9", "fd00::9"]
routes = ["10.1.0.0/16", "10.2.3.4"]
socks5_proxy = "socks5://127.0.0.1:1080"
[network_identity]
network_name = "mesh"
network_secret = "s3cret"
[[peer]]
uri = "tcp://198.51.100.1:11010"
[[peer]]
uri = "udp://198.51.100.2:11010"
peer_public_key = "dGhpcnR5LXR3by1ieXRlLXB1YmxpYy1rZXktdGVzdC0h"
[[proxy_network]]
cidr = "192.168.1.0/24"
mapped_cidr = "10.10.1.0/24"
allow = ["a", "b"]
[[proxy_network]]
cidr = "172.16.0.5"
[vpn_portal_config]
client_cidr = "10.14.14.0/24"
wireguard_listen = "[fe80::1%2]:11011"
[[port_forward]]
bind_addr = "0.0.0.0:8080"
dst_addr = "10.144.144.2:80"
proto = "TCP"
[secure_mode]
enabled = true
local_private_key = "cHJpdmF0ZS1rZXktcHJpdmF0ZS1rZXktcHJpdmF0ZS1r"
[flags]
mtu = 1400
dev_name = "tw0"
data_compress_algo = 2
enable_encryption = false
foreign_relay_bps_limit = 9223372036854775807
[[acl.acl_v1.chains]]
name = "inbound"
chain_type = 1
enabled = true
default_action = 2
[[acl.acl_v1.chains.rules]]
name = "ssh"
priority = 100
protocol = 1
ports = ["22", "2222-2223"]
source_ips = ["10.0.0.0/8"]
action = 1
rate_limit = 10
burst_limit = 20
stateful = true
source_groups = ["admins"]
[[acl.acl_v1.chains.rules]]
name = "odd"
action = 7
[[acl.acl_v1.chains]]
name = "empty"
[acl.acl_v1.group]
members = ["admins"]
[[acl.acl_v1.group.declares]]
group_name = "admins"
group_secret = "gs"
)",
    // Empty lists and an empty ACL table.
    "peer = []\nport_forward = []\nproxy_network = []\nlisteners = []\nroutes = []\n[acl]\n",
};

TEST(ConfigTomlOracleTest, PythonReadsOurDumpsAndWeReadPythonsLayouts) {
  for (const auto& text : kConfigs) {
    SCOPED_TRACE("config:\n" + text);
    const std::string dumped = load_ok(text)->dump();
    auto parsed = velmora::testing::run_oracle("toml_oracle.py", {"parse"}, dumped);
    ASSERT_EQ(parsed.exit_code, 0) << "tomllib refused our dump:\n" << dumped << "\n" << parsed.err;
    auto document = nlohmann::ordered_json::parse(parsed.out);

    // tomllib keeps the document's order: every plain value before the first section (a table written inline
    // among the plain values would break this), then the sections, each group in declaration order.
    std::vector<std::string> plain;
    std::vector<std::string> sections;
    for (const auto& [key, value] : document.items()) {
      bool is_section = value.is_object() || (value.is_array() && !value.empty() && value.front().is_object());
      if (!is_section) {
        EXPECT_TRUE(sections.empty()) << "plain key " << key << " after a section in\n" << dumped;
      }
      (is_section ? sections : plain).push_back(key);
    }
    for (const auto* group : {&plain, &sections}) {
      std::size_t next = 0;
      for (const auto& key : *group) {
        while (next < std::size(kDeclarationOrder) && key != kDeclarationOrder[next]) ++next;
        ASSERT_LT(next, std::size(kDeclarationOrder)) << "key " << key << " out of order in\n" << dumped;
      }
    }
    ASSERT_FALSE(sections.empty());

    for (const char* layout : {"sections", "inline", "dotted"}) {
      auto emitted = velmora::testing::run_oracle("toml_oracle.py", {"emit", layout}, document.dump());
      ASSERT_EQ(emitted.exit_code, 0) << emitted.err;
      auto reloaded = TomlConfigLoader::new_from_str(emitted.out);
      ASSERT_TRUE(reloaded) << layout << " layout refused:\n" << emitted.out << "\n" << reloaded.error().debug_text();
      EXPECT_EQ((*reloaded)->dump(), dumped) << layout << " layout:\n" << emitted.out;
    }
  }
}

// One leading byte-order mark is skipped, and what follows it must be TOML as tomllib reads it: a second mark is
// no TOML and fails the load at its own place.
TEST(ConfigTomlOracleTest, OnlyOneByteOrderMarkIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string body;  // the text after the one mark the loader skips
    bool accepted;
    std::string position;  // of a refusal, counted after the skipped mark
  };
  const Case cases[] = {
      {"dhcp = true\n", true, ""},
      {mark + "dhcp = true\n", false, "TOML parse error at line 1, column 1\n"},
      {"dhcp = true\n" + mark + "netns = \"n\"\n", false, "TOML parse error at line 2, column 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    auto python = velmora::testing::run_oracle("toml_oracle.py", {"parse"}, c.body);
    ASSERT_EQ(python.exit_code == 0, c.accepted) << python.err;
    auto loaded = TomlConfigLoader::new_from_str(mark + c.body);
    ASSERT_EQ(static_cast<bool>(loaded), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE((*loaded)->get_dhcp());
      continue;
    }
    const auto chain = loaded.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to parse config file: " + mark + c.body);
    EXPECT_TRUE(chain[1].starts_with(c.position)) << chain[1];
  }
}

TEST(ConfigTomlOracleTest, ValuesSurviveAsPythonReadsThem) {
  auto config = load_ok(kConfigs[1]);
  auto parsed = velmora::testing::run_oracle("toml_oracle.py", {"parse"}, config->dump());
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  auto document = nlohmann::json::parse(parsed.out);
  EXPECT_EQ(document["hostname"], "h\u00f6st \"quoted\" \\ back\ttab");
  EXPECT_EQ(document["credential_file"], "/var/lib/tw/cred\"s.json");
  EXPECT_EQ(document["listeners"][0], "tcp://0.0.0.0:11010");
  EXPECT_EQ(document["network_identity"]["network_secret"], "s3cret");
  EXPECT_EQ(document["flags"], nlohmann::json::parse(R"({"data_compress_algo": 2, "dev_name": "tw0",
      "enable_encryption": false, "foreign_relay_bps_limit": 9223372036854775807, "mtu": 1400})"));
  EXPECT_EQ(document["acl"]["acl_v1"]["chains"][0]["rules"][1]["action"], 7);
  EXPECT_EQ(document["acl"]["acl_v1"]["chains"][1]["rules"], nlohmann::json::array());
  EXPECT_EQ(document["vpn_portal_config"]["wireguard_listen"], "[fe80::1%2]:11011");
  EXPECT_EQ(document["source"]["source"], "webhook");
  EXPECT_EQ(document["stun_servers_v6"], nlohmann::json::array());
}

}  // namespace
}  // namespace tarnwick::config
