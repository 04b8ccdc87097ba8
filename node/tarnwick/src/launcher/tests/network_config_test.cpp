// NetworkConfig to instance configuration: every step's rule and error, UUID forms read by Python's uuid, and
// secure-mode keys checked against PyNaCl.
#include <gtest/gtest.h>

#include <functional>

#include "tarnwick/config/flags_table.hpp"
#include "tarnwick/launcher/network_config.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::launcher {
namespace {

using ::api::manage::NetworkConfig;

// Drives network_config_to_toml, which turns a request into an instance configuration or an error
// with a message, and fill_secure_mode_keys, which completes and checks the key pair. Most tests
// start from this standalone request, since an empty one asks for a public server and fails on its
// missing address. They then edit fields, convert, and read the result back through the
// configuration's getters. Instance ids and keys are also handed to a Python process, whose uuid
// and nacl modules give an independent answer.
NetworkConfig standalone() {
  NetworkConfig r;
  r.set_networking_method(::api::manage::Standalone);
  return r;
}

// A successful conversion gives the word "converted", so a case that should have failed shows up
// as a readable difference in the comparison.
std::string error_of(const NetworkConfig& r) {
  auto converted = network_config_to_toml(r);
  return converted ? std::string("converted") : converted.error().message();
}

TEST(NetworkConfig, AnEmptyRequestNeedsAServerAndAStandaloneOneConverts) {
  // The message ends after the colon because the request's server address is empty.
  EXPECT_EQ(error_of(NetworkConfig{}), "failed to parse public server uri: ");
  auto cfg = network_config_to_toml(standalone()).value();
  // A request without an instance id gets a fresh random one, hence version 4.
  EXPECT_EQ(cfg->get_id().version(), 4);
  EXPECT_EQ(cfg->get_inst_name(), "");
  const auto identity = cfg->get_network_identity();
  EXPECT_EQ(identity, config::NetworkIdentity::make("", ""));
  // Even an empty secret yields a digest. This sets it apart from the key-only identity in the
  // secure mode test, which has none.
  EXPECT_TRUE(identity.network_secret_digest);
  EXPECT_TRUE(cfg->get_peers().empty());
  // The listener list is present but empty, which is not the same as a configuration that leaves
  // it unset.
  ASSERT_TRUE(cfg->get_listeners());
  EXPECT_TRUE(cfg->get_listeners()->empty());
  EXPECT_FALSE(cfg->get_secure_mode());
  EXPECT_FALSE(cfg->get_acl());
  auto want = config::default_flags();
  // Comparing the serialized forms covers the flags as a whole, so a default changed by the
  // conversion shows up without naming the flag.
  EXPECT_EQ(cfg->get_flags().SerializeAsString(), want.SerializeAsString());
}

TEST(NetworkConfig, EachFieldThatDoesNotParseEndsTheConversionWithItsMessage) {
  struct Case {
    // Applied to a fresh standalone request, so the edited fields are what makes the conversion
    // fail.
    std::function<void(NetworkConfig&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.set_instance_id("not-a-uuid"); }, "failed to parse instance id: Some(\"not-a-uuid\")"},
      {[](auto& r) { r.set_virtual_ipv4("10.0.0.1"); r.set_network_length(40); },
       "failed to parse ipv4 inet address: 10.0.0.1, Some(40)"},
      {[](auto& r) { r.set_virtual_ipv4("10.0.0"); }, "failed to parse ipv4 inet address: 10.0.0, None"},
      {[](auto& r) { r.set_networking_method(::api::manage::PublicServer); r.set_public_server_url("::bad"); },
       "failed to parse public server uri: ::bad"},
      {[](auto& r) { r.set_networking_method(::api::manage::Manual); r.add_peer_urls("tcp://1.2.3.4:1"); r.add_peer_urls("nope"); },
       "failed to parse peer uri: nope"},
      {[](auto& r) { r.add_listener_urls("tcp://0.0.0.0:11010"); r.add_listener_urls("x y"); },
       "failed to parse listener uri: x y"},
      {[](auto& r) { r.add_proxy_cidrs(" 10.0.0.0/24"); }, "failed to parse proxy network:  10.0.0.0/24"},
      {[](auto& r) { r.add_proxy_cidrs("10.0.0.0/24->192.168.0.0/24->1.0.0.0/24"); },
       "invalid proxy network format: 10.0.0.0/24->192.168.0.0/24->1.0.0.0/24, support format: <real_cidr> or "
       "<real_cidr>-><mapped_cidr>, example:\n                    10.0.0.0/24 or 10.0.0.0/24->192.168.0.0/24"},
      {[](auto& r) { r.add_proxy_cidrs("10.0.0.0/24->x"); }, "failed to parse mapped network: x"},
      {[](auto& r) { r.set_enable_vpn_portal(true); r.set_vpn_portal_client_network_addr("10.1.0"); },
       "failed to parse vpn portal client cidr: 10.1.0/24"},
      {[](auto& r) { r.set_enable_vpn_portal(true); r.set_vpn_portal_client_network_addr("10.1.0.0"); r.set_vpn_portal_listen_port(70000); },
       "failed to parse vpn portal wireguard listen port. Some(70000)"},
      {[](auto& r) { r.set_enable_manual_routes(true); r.add_routes("10.0.0.0/33"); }, "failed to parse route: 10.0.0.0/33"},
      {[](auto& r) { r.add_exit_nodes("10.0.0.300"); }, "failed to parse exit node: 10.0.0.300"},
      {[](auto& r) { r.add_mapped_listeners("ws://0.0.0.0"); }, "mapped listener port is missing: ws://0.0.0.0/"},
      {[](auto& r) { r.add_mapped_listeners("ring://x"); }, "mapped listener port is missing: ring://x"},
      {[](auto& r) { r.add_mapped_listeners("::"); }, "mapped listener is not a valid url: ::"},
      {[](auto& r) { r.set_ipv6_public_addr_prefix("2001:db8::/129"); },
       "failed to parse ipv6 public address prefix: 2001:db8::/129"},
      {[](auto& r) { r.mutable_secure_mode()->set_enabled(true); r.mutable_secure_mode()->set_local_private_key("!!"); r.set_network_secret("s"); },
       "failed to decode private key"},
      {[](auto& r) { r.mutable_secure_mode()->set_enabled(true); r.mutable_secure_mode()->set_local_private_key("AAAA"); r.set_network_secret("s"); },
       "invalid private key length: 3"},
      {[](auto& r) { r.set_enable_socks5(true); r.set_socks5_port(-1); }, "invalid socks5 port: -1"},
  };
  for (const auto& c : cases) {
    auto r = standalone();
    c.edit(r);
    EXPECT_EQ(error_of(r), c.message);
  }
}

TEST(NetworkConfig, FieldsLandWhereTheyBelong) {
  auto r = standalone();
  // Braces and capitals are accepted, and the id is written back in lower case without braces.
  r.set_instance_id("{6FA5B2C1-8C0D-4A6E-9A77-2D1B0F3E4C5A}");
  r.set_network_name("net");
  r.set_network_secret("sec");
  // No network length is set, so the address is stored with /24.
  r.set_virtual_ipv4("10.0.0.1");
  r.set_hostname("");
  // The part after the arrow is the mapped network. The next entry has no arrow and ends up
  // without one.
  r.add_proxy_cidrs("10.0.0.0/24->192.168.0.0/24");
  r.add_proxy_cidrs("10.9.0.0/16");
  auto* kept = r.add_port_forwards();
  // An IPv6 bind address is given in brackets, and the stored address prints as [::1]:80.
  kept->set_bind_ip("[::1]"), kept->set_bind_port(80), kept->set_dst_ip("10.0.0.2"), kept->set_dst_port(8080);
  kept->set_proto("tcp");
  auto* dropped = r.add_port_forwards();
  // This forward has an IPv6 address without brackets and no protocol. It is left out and does not
  // fail the conversion: one forward remains below.
  dropped->set_bind_ip("::1"), dropped->set_bind_port(80), dropped->set_dst_ip("10.0.0.2"), dropped->set_dst_port(1);
  r.add_port_forwards()->set_bind_ip("1.2.3.4");  // no destination: dropped
  // Manual routes are on but none is listed, so the configuration holds an empty route list rather
  // than no list.
  r.set_enable_manual_routes(true);
  // A tcp listener without a port is accepted, whereas the ws and ring ones in the error cases are
  // refused.
  r.add_mapped_listeners("tcp://0.0.0.0");
  r.add_mapped_listeners("udp://1.2.3.4:5");
  // The request states the negative and the flag the positive, so true here becomes enable_ipv6
  // false.
  r.set_disable_ipv6(true);
  // Invalid is not an error here; it is stored as None.
  r.set_data_compress_algo(::common::CompressionAlgoPb::Invalid);
  r.set_enable_relay_network_whitelist(true);
  // The entries are joined with a space into one flag text, giving "a b".
  r.add_relay_network_whitelist("a");
  r.add_relay_network_whitelist("b");
  // A field set to the empty string counts as given, so it replaces the flag's default.
  r.set_encryption_algorithm("");
  r.set_enable_socks5(true);
  // With the proxy enabled, the port becomes a listening URL on 0.0.0.0.
  r.set_socks5_port(1080);
  r.mutable_acl()->mutable_acl_v1();  // no chain, no group: not stored
  auto cfg = network_config_to_toml(r).value();
  EXPECT_EQ(common::to_string(cfg->get_id()), "6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a");
  EXPECT_EQ(cfg->get_inst_name(), "net");
  EXPECT_EQ(cfg->get_network_identity(), config::NetworkIdentity::make("net", "sec"));
  EXPECT_EQ(velmora::net::to_string(*cfg->get_ipv4()), "10.0.0.1/24");
  const auto proxies = cfg->get_proxy_cidrs();
  // The sizes are asserted fatally because the lines after them index into the lists.
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(velmora::net::to_string(*proxies[0].mapped_cidr), "192.168.0.0/24");
  EXPECT_FALSE(proxies[1].mapped_cidr);
  const auto forwards = cfg->get_port_forwards();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(velmora::net::to_string(forwards[0].bind_addr), "[::1]:80");
  ASSERT_TRUE(cfg->get_routes());
  EXPECT_TRUE(cfg->get_routes()->empty());
  ASSERT_EQ(cfg->get_mapped_listeners().size(), 2u);
  ASSERT_TRUE(cfg->get_socks5_portal());
  EXPECT_EQ(cfg->get_socks5_portal()->as_str(), "socks5://0.0.0.0:1080");
  EXPECT_FALSE(cfg->get_acl());
  const auto flags = cfg->get_flags();
  EXPECT_FALSE(flags.enable_ipv6());
  EXPECT_EQ(flags.data_compress_algo(), ::common::CompressionAlgoPb::None);
  EXPECT_EQ(flags.relay_network_whitelist(), "a b");
  EXPECT_EQ(flags.encryption_algorithm(), "");

  // dhcp on: the address is not looked at; Manual with only empty peers sets none; an empty whitelist list.
  auto d = standalone();
  d.set_dhcp(true);
  d.set_virtual_ipv4("bad");
  d.set_networking_method(::api::manage::Manual);
  d.add_peer_urls("");
  d.add_peer_urls("");
  // The whitelist is switched on without entries, which gives an empty text and not the default
  // flag value.
  d.set_enable_relay_network_whitelist(true);
  auto dcfg = network_config_to_toml(d).value();
  EXPECT_TRUE(dcfg->get_dhcp());
  EXPECT_FALSE(dcfg->get_ipv4());
  EXPECT_TRUE(dcfg->get_peers().empty());
  EXPECT_EQ(dcfg->get_flags().relay_network_whitelist(), "");
  EXPECT_TRUE(dcfg->get_flags().enable_ipv6());
}

// Every form Python's uuid accepts that the conversion takes gives the id Python reads.
TEST(NetworkConfig, InstanceIdFormsReadAsPythonsUuidReadsThem) {
  // The same id is written with hyphens, as bare capitals, in braces and as a URN. The all-zero id
  // counts as given and is kept, not replaced by a fresh one.
  const std::vector<std::string> forms = {
      "6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a", "6FA5B2C18C0D4A6E9A772D1B0F3E4C5A",
      "{6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a}", "urn:uuid:6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a",
      "00000000-0000-0000-0000-000000000000"};
  std::string lines;
  for (const auto& form : forms) {
    auto r = standalone();
    r.set_instance_id(form);
    auto cfg = network_config_to_toml(r).value();
    // None of the forms contains a blank, so Python's split gives exactly the given and the
    // converted id.
    lines += form + " " + common::to_string(cfg->get_id()) + "\n";
  }
  auto py = velmora::testing::run_python(
      "import sys, uuid\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    given, ours = line.split()\n"
      "    assert str(uuid.UUID(given)) == ours, (given, ours)\n",
      {}, lines);
  EXPECT_EQ(py.exit_code, 0) << py.err;
  // A fresh id is a version-4 UUID of the RFC 4122 variant.
  auto fresh = common::to_string(network_config_to_toml(standalone()).value()->get_id());
  py = velmora::testing::run_python(
      "import sys, uuid\nu = uuid.UUID(sys.argv[1])\nassert u.version == 4 and u.variant == uuid.RFC_4122\n",
      {fresh});
  EXPECT_EQ(py.exit_code, 0) << fresh << py.err;
}

TEST(NetworkConfig, SecureModeKeysMatchPyNaCl) {
  auto r = standalone();
  r.set_network_secret("s");
  r.mutable_secure_mode()->set_enabled(true);
  // Secure mode is on without keys, so the conversion makes a pair itself.
  auto generated = network_config_to_toml(r).value()->get_secure_mode().value();
  ASSERT_TRUE(generated.enabled());
  // A 32-byte key takes 44 characters in base64: 11 groups of 4, padding included.
  EXPECT_EQ(generated.local_private_key().size(), 44u);

  // Derives the public key from the private one with PyNaCl and compares the base64 texts; a
  // mismatch shows as a non-zero exit code.
  auto check = [](const std::string& priv, const std::string& pub) {
    return velmora::testing::run_python(
        "import sys, base64, nacl.bindings\n"
        "priv = base64.b64decode(sys.argv[1])\n"
        "assert base64.b64encode(nacl.bindings.crypto_scalarmult_base(priv)).decode() == sys.argv[2]\n",
        {priv, pub});
  };
  auto py = check(generated.local_private_key(), generated.local_public_key());
  EXPECT_EQ(py.exit_code, 0) << py.err;

  // A given private key whose top bits and low bits need clamping: the derived key is still PyNaCl's.
  const std::string unclamped = velmora::base64_encode(std::vector<std::uint8_t>(32, 0xff));
  ::common::SecureModeConfig given;
  given.set_enabled(true);
  // The key is 32 bytes of 0xff. Clamping for Curve25519 clears the three low bits of the first
  // byte and the top bit of the last, giving 0xf8 and 0x7f.
  given.set_local_private_key(unclamped);
  auto filled = fill_secure_mode_keys(given).value();
  // PyNaCl gets the key as given and clamps it itself, so equal results show that both sides clamp
  // alike.
  py = check(unclamped, filled.local_public_key());
  EXPECT_EQ(py.exit_code, 0) << py.err;

  // The public key of another private key does not match.
  auto other = fill_secure_mode_keys(generated).value();  // unchanged, matches itself
  EXPECT_EQ(other.local_public_key(), generated.local_public_key());
  // The private key is still the 0xff one, so this public key belongs to a different pair. The
  // error names the given key first and the derived one second.
  given.set_local_public_key(generated.local_public_key());
  auto mismatch = fill_secure_mode_keys(given);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "local public key " + generated.local_public_key() +
                                            " does not match generated public key " + filled.local_public_key());
  // "AAAA" decodes to 3 bytes, and the error is about that length rather than about a mismatch.
  given.set_local_public_key("AAAA");
  EXPECT_EQ(fill_secure_mode_keys(given).error().message(), "invalid public key length: 3");

  // Disabled settings keep whatever they carry, unchecked.
  ::common::SecureModeConfig disabled;
  // This text would not decode as a key, but enabled is unset, so it comes back unchanged.
  disabled.set_local_private_key("garbage");
  EXPECT_EQ(fill_secure_mode_keys(disabled).value().local_private_key(), "garbage");

  // A private key without a secret: key-only identity, secure mode on whatever `enabled` said.
  auto key_only = standalone();
  key_only.set_network_name("n");
  key_only.mutable_secure_mode()->set_enabled(false);
  // The public key is left out, so the conversion has to derive it; it equals the one generated
  // with this private key earlier.
  key_only.mutable_secure_mode()->set_local_private_key(generated.local_private_key());
  auto cfg = network_config_to_toml(key_only).value();
  const auto identity = cfg->get_network_identity();
  EXPECT_EQ(identity.network_name, "n");
  // Neither the secret nor its digest is present, although the request converts without an error.
  EXPECT_FALSE(identity.network_secret);
  EXPECT_FALSE(identity.network_secret_digest);
  const auto secure = cfg->get_secure_mode().value();
  EXPECT_TRUE(secure.enabled());
  EXPECT_EQ(secure.local_public_key(), generated.local_public_key());
}

}  // namespace
}  // namespace tarnwick::launcher
