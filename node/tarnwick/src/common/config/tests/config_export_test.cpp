// The running configuration exported as the management message NetworkConfig.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tarnwick/config/config_export.hpp"

namespace tarnwick::config {
namespace {

using testing::load_ok;

// Stands in for the instance context: the export only reads its `config` member.
struct FakeContext {
  // The context owns the loader, so once the context is gone the export has no configuration to
  // read.
  std::shared_ptr<ConfigLoader> config;
};

::api::manage::NetworkConfig export_text(const std::string& text) {
  // The local shared_ptr keeps the context alive during the call. The export receives a weak_ptr,
  // which would already have expired if the context were a temporary.
  auto context = std::make_shared<FakeContext>(FakeContext{load_ok(text)});
  auto exported = config_to_network_config(std::weak_ptr<FakeContext>(context));
  // ASSERT macros need a function returning void, so a failure is recorded here and an empty
  // message is returned instead of dereferencing the error.
  EXPECT_TRUE(exported);
  return exported ? *exported : ::api::manage::NetworkConfig{};
}

TEST(ConfigExportTest, DefaultsAndAlwaysSetFields) {
  auto config = load_ok("");
  // This overload takes the loader itself and returns the message directly, as there is no
  // instance that could be gone.
  auto out = config_to_network_config(*config);
  EXPECT_EQ(out.instance_id(), to_string(config->get_id()));
  // Presence and value are separate in the message: dhcp is set even when false, whereas a missing
  // address leaves both the address and its length unset.
  EXPECT_TRUE(out.has_dhcp());
  EXPECT_FALSE(out.has_virtual_ipv4());
  EXPECT_FALSE(out.has_network_length());
  // The host name falls back to the machine's own, which is not exported.
  EXPECT_FALSE(out.has_hostname());
  EXPECT_EQ(out.network_name(), "default");
  // Loading completes the identity with an empty secret, so the field is present and empty rather
  // than absent.
  EXPECT_TRUE(out.has_network_secret());
  EXPECT_EQ(out.network_secret(), "");
  EXPECT_EQ(out.networking_method(), ::api::manage::Manual);
  EXPECT_FALSE(out.has_public_server_url());
  EXPECT_FALSE(out.has_enable_vpn_portal());
  EXPECT_FALSE(out.has_advanced_settings());
  EXPECT_TRUE(out.has_dev_name());
  // The text sets no flags, so the values from here to bind_device come from the default flags.
  EXPECT_EQ(out.mtu(), 1380);
  EXPECT_FALSE(out.disable_ipv6());
  EXPECT_FALSE(out.disable_encryption());
  EXPECT_TRUE(out.bind_device());
  EXPECT_FALSE(out.has_enable_manual_routes());
  EXPECT_FALSE(out.has_enable_socks5());
  EXPECT_FALSE(out.has_quic_listen_port());
  EXPECT_FALSE(out.has_data_compress_algo());
  EXPECT_FALSE(out.has_encryption_algorithm());
  EXPECT_FALSE(out.has_instance_recv_bps_limit());
  EXPECT_FALSE(out.has_ipv6_public_addr_provider());
  EXPECT_FALSE(out.has_ipv6_public_addr_auto());
  EXPECT_FALSE(out.has_secure_mode());
  EXPECT_FALSE(out.has_acl());
  EXPECT_FALSE(out.enable_relay_network_whitelist());
  EXPECT_EQ(out.relay_network_whitelist_size(), 0);
}

TEST(ConfigExportTest, HostNameOnlyWhenItDiffersFromTheMachines) {
  // The name is compared with the machine's current one, so a name written in the configuration is
  // also left out when the two are equal.
  EXPECT_FALSE(export_text("hostname = \"" + system_host_name() + "\"\n").has_hostname());
  auto out = export_text("hostname = \"another-name-for-this-test\"\n");
  EXPECT_EQ(out.hostname(), "another-name-for-this-test");
}

TEST(ConfigExportTest, AddressesNetworksAndLists) {
  auto out = export_text(R"(ipv4 = "10.144.144.7"
ipv6_public_addr_provider = true
ipv6_public_addr_prefix = "2001:db8::/64"
listeners = ["tcp://0.0.0.0:11010"]
mapped_listeners = ["tcp://203.0.113.1:11010"]
exit_nodes = ["10.144.144.1", "fd00::1"]
routes = ["10.5.0.0/16"]
socks5_proxy = "socks5://0.0.0.0"
credential_file = "/tmp/c.json"
[network_identity]
network_name = "mesh"
network_secret = "s"
[[peer]]
uri = "tcp://198.51.100.1:11010"
peer_public_key = "not exported"
[[proxy_network]]
cidr = "192.168.1.0/24"
mapped_cidr = "10.10.1.0/24"
allow = ["x"]
[[proxy_network]]
cidr = "172.16.0.9"
[vpn_portal_config]
client_cidr = "10.14.14.0/24"
wireguard_listen = "[::]:11011"
[[port_forward]]
bind_addr = "[::1]:8080"
dst_addr = "10.144.144.2:80"
proto = "UDP"
[flags]
relay_network_whitelist = "  net-a   net-b "
instance_recv_bps_limit = 1000
enable_ipv6 = false
accept_dns = true
)");
  EXPECT_EQ(out.virtual_ipv4(), "10.144.144.7");
  // The text gives no length, so the /24 that the loader assumes for a bare address is exported.
  EXPECT_EQ(out.network_length(), 24);
  EXPECT_EQ(out.network_secret(), "s");
  ASSERT_EQ(out.peer_urls_size(), 1);
  EXPECT_EQ(out.peer_urls(0), "tcp://198.51.100.1:11010");
  ASSERT_EQ(out.proxy_cidrs_size(), 2);
  // A mapped network is written as original, arrow, mapped. The second one has no mapping, and a
  // single host prints without its length.
  EXPECT_EQ(out.proxy_cidrs(0), "192.168.1.0/24->10.10.1.0/24");
  EXPECT_EQ(out.proxy_cidrs(1), "172.16.0.9");
  EXPECT_TRUE(out.enable_vpn_portal());
  // The portal's listen address is reduced to its port, and the client network is split into
  // address and length.
  EXPECT_EQ(out.vpn_portal_listen_port(), 11011);
  EXPECT_EQ(out.vpn_portal_client_network_addr(), "10.14.14.0");
  EXPECT_EQ(out.vpn_portal_client_network_len(), 24);
  EXPECT_EQ(out.listener_urls(0), "tcp://0.0.0.0:11010");
  EXPECT_EQ(out.mapped_listeners(0), "tcp://203.0.113.1:11010");
  EXPECT_EQ(out.exit_nodes(1), "fd00::1");
  // Derived from the route list, which is not empty here; no key in the text asks for it directly.
  EXPECT_TRUE(out.enable_manual_routes());
  EXPECT_EQ(out.routes(0), "10.5.0.0/16");
  EXPECT_TRUE(out.enable_socks5());
  // The URL has no port, so the proxy is enabled with the port left unset and no default put in
  // its place.
  EXPECT_FALSE(out.has_socks5_port());
  ASSERT_EQ(out.port_forwards_size(), 1);
  // The socket address is split into address and port, and the IPv6 address loses its brackets.
  EXPECT_EQ(out.port_forwards(0).bind_ip(), "::1");
  EXPECT_EQ(out.port_forwards(0).bind_port(), 8080u);
  EXPECT_EQ(out.port_forwards(0).dst_ip(), "10.144.144.2");
  EXPECT_EQ(out.port_forwards(0).proto(), "UDP");
  EXPECT_TRUE(out.enable_relay_network_whitelist());
  // Runs of spaces separate the names, so leading, repeated and trailing spaces yield no empty
  // entries: two names come out.
  EXPECT_EQ(out.relay_network_whitelist_size(), 2);
  EXPECT_EQ(out.relay_network_whitelist(1), "net-b");
  EXPECT_EQ(out.instance_recv_bps_limit(), 1000u);
  // The message states the opposite of the flag, so enable_ipv6 = false becomes disable_ipv6 =
  // true.
  EXPECT_TRUE(out.disable_ipv6());
  EXPECT_TRUE(out.enable_magic_dns());
  EXPECT_TRUE(out.ipv6_public_addr_provider());
  // This key is missing from the text and stays unset, unlike the provider switch, which the text
  // sets.
  EXPECT_FALSE(out.has_ipv6_public_addr_auto());
  EXPECT_EQ(out.ipv6_public_addr_prefix(), "2001:db8::/64");
  EXPECT_EQ(out.credential_file(), "/tmp/c.json");
}

TEST(ConfigExportTest, EmptyRoutesAndPortsWrittenInTheUrl) {
  auto out = export_text("routes = []\nsocks5_proxy = \"socks5://0.0.0.0:1080\"\n[secure_mode]\nenabled = false\n");
  // The loader tells an empty route list from an absent one, but the export does not: manual
  // routes stay unset in both cases.
  EXPECT_FALSE(out.has_enable_manual_routes());
  EXPECT_EQ(out.routes_size(), 0);
  EXPECT_EQ(out.socks5_port(), 1080);
  // The table's presence decides, not its content, so a disabled secure mode is still exported.
  ASSERT_TRUE(out.has_secure_mode());
  EXPECT_FALSE(out.secure_mode().enabled());
}

TEST(ConfigExportTest, GoneInstanceIsNotAvailable) {
  // Declared outside the block so that it outlives the context, whose last owner goes at the
  // closing brace.
  std::weak_ptr<FakeContext> gone;
  {
    auto context = std::make_shared<FakeContext>(FakeContext{load_ok("")});
    gone = context;
  }
  auto exported = config_to_network_config(gone);
  ASSERT_FALSE(exported);
  // The message is the same fixed text whatever the context type, here FakeContext.
  EXPECT_EQ(exported.error().message(), "tarnwick::common::global_ctx::GlobalCtx not available");
}

}  // namespace
}  // namespace tarnwick::config
