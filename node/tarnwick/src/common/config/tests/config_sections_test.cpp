// Secure-mode, port-forward, VPN-portal and proxy-network entries.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config_test_support.hpp"

namespace tarnwick::config {
namespace {

using testing::load_ok;
using testing::load_reason;

// Secure mode has one required key, `enabled`; the two key texts may be left out and then stay out
// of the dump.
TEST(ConfigSectionsTest, SecureMode) {
  EXPECT_EQ(load_reason("[secure_mode]\n"), "missing field `enabled`");
  EXPECT_EQ(load_reason("secure_mode = true\n"), "invalid type: boolean `true`, expected struct SecureModeConfig");
  auto off = load_ok("[secure_mode]\nenabled = false\n");
  EXPECT_NE(off->dump().find("[secure_mode]\nenabled = false\n"), std::string::npos);
  // The prefix `local_` covers both optional keys at once, so this fails if either is written as
  // an empty value instead of being left out.
  EXPECT_EQ(off->dump().find("local_"), std::string::npos);
  // The reader does not check keys; a pair that does not belong together loads as it is.
  auto keys = load_ok("[secure_mode]\nenabled = true\nlocal_private_key = \"x\"\nlocal_public_key = \"y\"\n");
  EXPECT_EQ(keys->get_secure_mode()->local_public_key(), "y");
  // An entry may also be written as an array of its fields by position. That form needs all three
  // elements, although the table form above loads with `enabled` alone.
  EXPECT_EQ(load_reason("secure_mode = [true, \"k\"]\n"),
            "invalid length 2, expected struct SecureModeConfig with 3 elements");
}

TEST(ConfigSectionsTest, PortForwards) {
  // The protocol is kept as text: `TCP` is not lowercased and `sctp` is not refused. The `%3` in
  // the IPv6 address is read into the numeric scope id 3 and must come back in both the debug text
  // and the dump.
  auto config = load_ok("[[port_forward]]\nbind_addr = \"0.0.0.0:8080\"\ndst_addr = \"[fd00::2%3]:80\"\nproto = \"TCP\"\n"
                        "[[port_forward]]\nbind_addr = \"127.0.0.1:53\"\ndst_addr = \"10.0.0.2:53\"\nproto = \"sctp\"\n");
  auto forwards = config->get_port_forwards();
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(forwards[0].proto, "TCP");
  EXPECT_EQ(forwards[0].dst_addr.scope_id, 3u);
  EXPECT_EQ(forwards[1].proto, "sctp");
  EXPECT_EQ(forwards[0].debug(),
            "PortForwardConfig { bind_addr: 0.0.0.0:8080, dst_addr: [fd00::2%3]:80, proto: \"TCP\" }");
  const std::string dumped = config->dump();
  EXPECT_NE(dumped.find("[[port_forward]]\nbind_addr = \"0.0.0.0:8080\"\ndst_addr = \"[fd00::2%3]:80\"\nproto = \"TCP\"\n"),
            std::string::npos)
      << dumped;

  // The positional form of one entry inside the list, in the order bind_addr, dst_addr, proto.
  auto inline_array = load_ok("port_forward = [[\"0.0.0.0:1\", \"10.0.0.1:2\", \"udp\"]]\n");
  EXPECT_EQ(inline_array->get_port_forwards().size(), 1u);
  EXPECT_EQ(load_reason("port_forward = [[\"0.0.0.0:1\"]]\n"),
            "invalid length 1, expected struct PortForwardConfig with 3 elements");
  // Single brackets make one table where a list of tables is needed. The kind is refused before
  // the fields are looked at, so the missing dst_addr is not what gets reported.
  EXPECT_EQ(load_reason("[port_forward]\nbind_addr = \"0.0.0.0:1\"\n"), "invalid type: map, expected a sequence");
  EXPECT_EQ(load_reason("[[port_forward]]\nbind_addr = \"0.0.0.0:1\"\nproto = \"tcp\"\n"), "missing field `dst_addr`");
  // The unknown key `x` is not the reason given. With every field missing, the first one in field
  // order, bind_addr, is named.
  EXPECT_EQ(load_reason("[[port_forward]]\nx = 1\n"), "missing field `bind_addr`");
  EXPECT_EQ(load_reason("port_forward = [1]\n"), "invalid type: integer `1`, expected struct PortForwardConfig");
  // A bad value is reported ahead of missing fields: dst_addr and proto are absent here too, yet
  // the address is what fails. A host name does not count as a socket address.
  EXPECT_EQ(load_reason("[[port_forward]]\nbind_addr = \"localhost:80\"\n"), "invalid socket address syntax");
  // A list written as empty stays in the dump, so it remains distinct from a key that was never
  // set.
  EXPECT_EQ(load_ok("port_forward = []\n")->dump().find("port_forward = []") != std::string::npos, true);
}

TEST(ConfigSectionsTest, VpnPortal) {
  // An unknown key such as `note` does not fail the load, but it is not carried into the record,
  // so the dump loses it.
  auto config = load_ok("[vpn_portal_config]\nclient_cidr = \"10.14.14.0/24\"\nwireguard_listen = \"0.0.0.0:11011\"\n"
                        "note = \"dropped\"\n");
  EXPECT_EQ(velmora::net::to_string(config->get_vpn_portal_config()->client_cidr), "10.14.14.0/24");
  const std::string dumped = config->dump();
  EXPECT_NE(dumped.find("[vpn_portal_config]\nclient_cidr = \"10.14.14.0/24\"\nwireguard_listen = \"0.0.0.0:11011\"\n"),
            std::string::npos);
  EXPECT_EQ(dumped.find("note"), std::string::npos);
  // A bare port number is not taken as shorthand for an address; the value must be text holding
  // both address and port.
  EXPECT_EQ(load_reason("[vpn_portal_config]\nclient_cidr = \"10.14.14.0/24\"\nwireguard_listen = 11011\n"),
            "invalid type: integer `11011`, expected socket address");
  EXPECT_EQ(load_reason("vpn_portal_config = 1\n"), "invalid type: integer `1`, expected struct VpnPortalConfig");
  EXPECT_EQ(load_reason("vpn_portal_config = [\"10.14.14.0/24\"]\n"),
            "invalid length 1, expected struct VpnPortalConfig with 2 elements");
}

TEST(ConfigSectionsTest, ProxyNetworks) {
  EXPECT_EQ(load_reason("[[proxy_network]]\ncidr = \"10.0.0.1/24\"\n"), "host part of address was not zero");
  // An address without a prefix is accepted and dumped the same way. The closing quote in the
  // searched text proves that no `/32` is appended.
  auto single = load_ok("[[proxy_network]]\ncidr = \"10.0.0.5\"\n");
  EXPECT_NE(single->dump().find("[[proxy_network]]\ncidr = \"10.0.0.5\"\n"), std::string::npos);

  // The reader does not compare prefix lengths; the add operation does.
  auto mapped = load_ok("[[proxy_network]]\ncidr = \"192.168.1.0/24\"\nmapped_cidr = \"10.10.0.0/16\"\n"
                        "allow = [\"a\", \"b\"]\n");
  auto entries = mapped->get_proxy_cidrs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].allow, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(mapped->dump().find("mapped_cidr = \"10.10.0.0/16\"\nallow = [\"a\", \"b\"]\n"), std::string::npos);
  // The same pair that just loaded from text is refused here. The message gives the original's
  // length first and the mapped one second, hence 24 != 16.
  auto refused = load_ok("")->add_proxy_cidr(*velmora::net::parse_ipv4_network("192.168.1.0/24"),
                                             *velmora::net::parse_ipv4_network("10.10.0.0/16"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Mapped CIDR must have the same network length as the original CIDR: 24 != 16");

  auto empty = load_ok("proxy_network = []\n");
  EXPECT_NE(empty->dump().find("proxy_network = []"), std::string::npos);
  // The counterpart of the empty list above: a config that never mentions the key must not gain it
  // in the dump.
  EXPECT_EQ(load_ok("")->dump().find("proxy_network"), std::string::npos);
  // By position all three elements are required, even though mapped_cidr and allow are optional in
  // a table.
  EXPECT_EQ(load_reason("proxy_network = [[\"10.0.0.0/24\", \"10.1.0.0/24\"]]\n"),
            "invalid length 2, expected struct ProxyNetworkConfig with 3 elements");
}

// The refusals of the four entries that the tests above leave out: a value of another kind, a required field
// missing, an element that is no entry.
TEST(ConfigSectionsTest, EntryRefusals) {
  // Each pair holds the document and the exact reason expected. Apart from the fault under test an
  // entry is kept valid or cut short after it, so that no earlier refusal hides the one meant.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"secure_mode = { enabled = \"yes\" }\n", "invalid type: string \"yes\", expected a boolean"},
      {"[vpn_portal_config]\nwireguard_listen = \"0.0.0.0:1\"\n", "missing field `client_cidr`"},
      {"[vpn_portal_config]\nclient_cidr = \"10.0.0.0/24\"\n", "missing field `wireguard_listen`"},
      {"[vpn_portal_config]\nclient_cidr = 1\nwireguard_listen = \"0.0.0.0:1\"\n",
       "invalid type: integer `1`, expected a string"},
      {"[vpn_portal_config]\nclient_cidr = \"10.0.0.1/24\"\nwireguard_listen = \"0.0.0.0:1\"\n",
       "host part of address was not zero"},
      {"[[port_forward]]\nbind_addr = \"0.0.0.0:1\"\ndst_addr = \"10.0.0.1:2\"\nproto = 6\n",
       "invalid type: integer `6`, expected a string"},
      {"[proxy_network]\ncidr = \"10.0.0.0/24\"\n", "invalid type: map, expected a sequence"},
      {"proxy_network = [1]\n", "invalid type: integer `1`, expected struct ProxyNetworkConfig"},
      {"[[proxy_network]]\nmapped_cidr = \"10.0.0.0/24\"\n", "missing field `cidr`"},
      {"[[proxy_network]]\ncidr = \"10.0.0.0/24\"\nmapped_cidr = \"10.1.0.1/24\"\n",
       "host part of address was not zero"},
      {"[[proxy_network]]\ncidr = \"10.0.0.0/24\"\nallow = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"[[proxy_network]]\ncidr = \"10.0.0.0/24\"\nallow = [1]\n", "invalid type: integer `1`, expected a string"},
  };
  // The document is added to the failure output because the reason alone does not tell the cases
  // apart; several share the same one.
  for (const auto& [text, reason] : cases) EXPECT_EQ(load_reason(text), reason) << text;
}

// A peer's public key is plain text to the reader, so even text that cannot be base64 loads
// unchanged. Only `uri` is shown to be required, and unknown keys are dropped as in the other
// entries.
TEST(ConfigSectionsTest, PeersKeepTheirKeysUnchecked) {
  auto config = load_ok("[[peer]]\nuri = \"tcp://10.0.0.1:11010\"\npeer_public_key = \"not base64!\"\nextra = 1\n");
  EXPECT_EQ(config->get_peers()[0].peer_public_key, "not base64!");
  EXPECT_EQ(config->dump().find("extra"), std::string::npos);
  EXPECT_EQ(load_reason("[[peer]]\npeer_public_key = \"k\"\n"), "missing field `uri`");
  auto empty = load_ok("peer = []\n");
  // The getter returns an empty list here, so only the dump shows that the key was written.
  EXPECT_TRUE(empty->get_peers().empty());
  EXPECT_NE(empty->dump().find("peer = []"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::config
