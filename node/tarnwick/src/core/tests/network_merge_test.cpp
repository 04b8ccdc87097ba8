/*
 * Checks what merging parsed command-line options into a loaded configuration leaves behind. The
 * tests build options from words and a loader from TOML text, merge the first into the second, and
 * read the result back through the loader's getters. Together they fix, setting by setting,
 * whether the command line replaces, extends or leaves the file's value. The last two tests fix
 * the error chain of each refused value and what a merge that failed halfway has already stored.
 */
#include "tarnwick/core/network_merge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarnwick/core/cli.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/socket_addr.hpp"

namespace tarnwick::core {
namespace {

using Texts = std::vector<std::string>;
using Loader = std::shared_ptr<config::TomlConfigLoader>;

// Base64 of the bytes 1..32, a valid X25519 private key.
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Takes the words by value so that the program name can go in front, as the parser expects in an
// argument vector. Words that do not parse mark the test as failed but still return default
// options, so the caller's later checks run on those.
NetworkOptions options_of(Texts words) {
  words.insert(words.begin(), "tarnwick-core");
  auto parsed = Cli::parse(words, "en-US");
  if (!parsed) {
    ADD_FAILURE() << "the words do not parse: " << parsed.error().standard_error;
    return {};
  }
  return parsed->first.network_options;
}

// Text that does not load marks the test as failed and gives the default loader, so callers can
// dereference the result without a check of their own.
Loader config_of(std::string_view toml) {
  auto loader = config::TomlConfigLoader::new_from_str(toml);
  if (!loader) {
    ADD_FAILURE() << loader.error().message();
    return default_config_loader();
  }
  return *loader;
}

Texts url_texts(const std::vector<velmora::net::Url>& urls) {
  Texts out;
  for (const auto& url : urls) out.push_back(url.as_str());
  return out;
}

// Keeps "no list set" apart from "an empty list set": the first reads as "(none)", the second as
// no texts at all. The Listeners cases depend on the difference.
Texts listeners_of(config::ConfigLoader& config) {
  auto listeners = config.get_listeners();
  return listeners ? url_texts(*listeners) : Texts{"(none)"};
}

TEST(NetworkMerge, DefaultLoaderHoldsDefaults) {
  auto loader = default_config_loader();
  // The loader reports the listeners as unset rather than empty. An empty list is a choice that
  // the merge respects, while an unset one gets the default pair.
  EXPECT_FALSE(loader->get_listeners().has_value());
  EXPECT_EQ(loader->get_network_identity(), config::NetworkIdentity::default_identity());
}

TEST(NetworkMerge, Listeners) {
  struct Case {
    Texts words;
    std::string toml;
    Texts expected;
  };
  // With no words, the defaults fill in when the file has no listeners key, while an empty list in
  // the file stays empty. Listeners given by -l replace the file's list, even an empty one, and
  // --no-listener beats both -l and the file.
  const Case cases[] = {
      {{}, "", {"tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"}},
      {{}, "listeners = []\n", {}},
      {{}, "listeners = [\"tcp://127.0.0.1:5\"]\n", {"tcp://127.0.0.1:5"}},
      {{"--no-listener", "-l", "11010"}, "listeners = [\"tcp://127.0.0.1:5\"]\n", {}},
      {{"-l", "12345,udp:11011"}, "", {"tcp://0.0.0.0:12345", "udp://0.0.0.0:12345", "udp://0.0.0.0:11011"}},
      {{"-l", "[fe80::1]"}, "listeners = []\n", {"tcp://[fe80::1]:11010", "udp://[fe80::1]:11010"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml + " / " + (c.words.empty() ? std::string("(no words)") : c.words.back()));
    auto config = config_of(c.toml);
    auto merged = merge_network_options(options_of(c.words), *config);
    ASSERT_TRUE(merged) << merged.error().debug_text();
    EXPECT_EQ(listeners_of(*config), c.expected);
  }
}

TEST(NetworkMerge, Identity) {
  struct Case {
    Texts words;
    std::string toml;
    config::NetworkIdentity expected;
  };
  // The command line replaces just the field it names: name "n" over a file with "f" and "fs"
  // gives "n" with secret "fs". A credential drops the secret even when one is given beside it, so
  // the last case expects neither a secret nor a digest.
  const Case cases[] = {
      {{"--network-name", "n"}, "", config::NetworkIdentity::make("n", "")},
      {{"--network-secret", "s"}, "[network_identity]\nnetwork_name = \"file\"\n", config::NetworkIdentity::make("file", "s")},
      {{"--network-name", "n"}, "[network_identity]\nnetwork_name = \"f\"\nnetwork_secret = \"fs\"\n",
       config::NetworkIdentity::make("n", "fs")},
      {{"--network-name", "n", "--network-secret", "s", "--credential", kKey}, "",
       config::NetworkIdentity{"n", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto config = config_of(c.toml);
    ASSERT_TRUE(merge_network_options(options_of(c.words), *config));
    const auto identity = config->get_network_identity();
    EXPECT_EQ(identity.network_name, c.expected.network_name);
    EXPECT_EQ(identity.network_secret, c.expected.network_secret);
    EXPECT_EQ(identity.network_secret_digest, c.expected.network_secret_digest);
  }
}

TEST(NetworkMerge, CredentialEnablesSecureModeWithItsKey) {
  auto config = default_config_loader();
  ASSERT_TRUE(merge_network_options(options_of({"--credential", kKey, "--network-secret", "s"}), *config));
  const auto secure = config->get_secure_mode();
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->enabled());
  EXPECT_EQ(secure->local_private_key(), kKey);
  // Base64 writes 3 bytes as 4 characters and pads the last group, so a 32-byte key takes 11
  // groups, or 44 characters.
  EXPECT_EQ(secure->local_public_key().size(), 44u);

  // A key pair alone does nothing without --secure-mode; with it, a fresh private key is made when none is given.
  auto alone = default_config_loader();
  ASSERT_TRUE(merge_network_options(options_of({"--local-private-key", kKey}), *alone));
  EXPECT_FALSE(alone->get_secure_mode());
  auto fresh = default_config_loader();
  ASSERT_TRUE(merge_network_options(options_of({"--secure-mode"}), *fresh));
  ASSERT_TRUE(fresh->get_secure_mode());
  EXPECT_EQ(fresh->get_secure_mode()->local_private_key().size(), 44u);
}

TEST(NetworkMerge, Flags) {
  // The file's values differ from the results expected below, so a passing check shows that the
  // merge changed them; mtu is there to show a value that the merge leaves alone.
  const std::string toml = "[flags]\nenable_encryption = false\nno_tun = false\nmtu = 1300\n";
  auto config = config_of(toml);
  ASSERT_TRUE(merge_network_options(
      options_of({"--disable-encryption=false", "--relay-network-whitelist", "net1", "dev*", "--no-tun", "false",
                  "--encryption-algorithm", "aes-gcm", "--compression", "zstd", "--use-user-stack", "--latency-first",
                  "--accept-dns", "true", "--multi-thread-count", "3", "--instance-recv-bps-limit", "7"}),
      *config));
  auto f = config->get_flags();
  // The option is the negation of the stored flag: --disable-encryption=false turns the file's
  // enable_encryption = false into true.
  EXPECT_TRUE(f.enable_encryption());
  EXPECT_EQ(f.relay_network_whitelist(), "net1 dev*");
  // The merge is expected to leave no_tun true here and in the second merge below, although the
  // file says false and the option is "false" or absent. The last test uses this to tell whether
  // the flags step ran.
  EXPECT_TRUE(f.no_tun());
  EXPECT_EQ(f.encryption_algorithm(), "aes-gcm");
  EXPECT_EQ(f.data_compress_algo(), ::common::CompressionAlgoPb::Zstd);
  EXPECT_TRUE(f.use_smoltcp());
  EXPECT_TRUE(f.latency_first());
  EXPECT_TRUE(f.accept_dns());
  EXPECT_EQ(f.multi_thread_count(), 3u);
  EXPECT_EQ(f.instance_recv_bps_limit(), 7u);
  EXPECT_EQ(f.mtu(), 1300u);  // not given: unchanged

  auto untouched = config_of(toml);
  // The option without a value still counts as given and stores an empty whitelist, unlike leaving
  // the option out.
  ASSERT_TRUE(merge_network_options(options_of({"--relay-network-whitelist"}), *untouched));
  f = untouched->get_flags();
  EXPECT_FALSE(f.enable_encryption());  // absent --disable-encryption leaves it
  EXPECT_EQ(f.relay_network_whitelist(), "");
  EXPECT_TRUE(f.no_tun());
}

TEST(NetworkMerge, PeersPortalsForwardsAndLists) {
  // The file holds one value for several lists, so the checks below can tell a list that grows
  // from one that is replaced.
  auto config = config_of(
      "tcp_whitelist = [\"80\"]\nstun_servers = [\"a:1\"]\nexit_nodes = [\"10.0.0.9\"]\n"
      "[[peer]]\nuri = \"tcp://10.0.0.1:11010\"\n");
  ASSERT_TRUE(merge_network_options(
      options_of({"-p", "udp://10.0.0.2:11010", "-e", "tcp://10.0.0.3:11010", "--vpn-portal",
                  "wg://0.0.0.0:11010/10.14.14.0/24", "--port-forward", "udp://0.0.0.0:12345/10.126.126.1:23456/x",
                  "--socks5", "1080", "--tcp-whitelist", "443", "--udp-whitelist", "53", "--stun-servers", "b:2",
                  "--stun-servers-v6", "--exit-nodes", "10.0.0.7", "--manual-routes", "10.1.0.0/16", "-n",
                  "10.2.0.0/24->192.168.0.0/24", "--hostname", "h1", "-m", "inst", "--dhcp", "-i", "10.0.0.5/24"}),
      *config));
  Texts peers;
  for (const auto& peer : config->get_peers()) peers.push_back(peer.uri.as_str());
  // The file's peers come first, then those of -p, then those of -e, all in one list.
  EXPECT_EQ(peers, (Texts{"tcp://10.0.0.1:11010", "udp://10.0.0.2:11010", "tcp://10.0.0.3:11010"}));
  const auto portal = config->get_vpn_portal_config();
  ASSERT_TRUE(portal);
  EXPECT_EQ(velmora::net::to_string(portal->client_cidr), "10.14.14.0/24");
  EXPECT_EQ(velmora::net::to_string(portal->wireguard_listen), "0.0.0.0:11010");
  const auto forwards = config->get_port_forwards();
  ASSERT_EQ(forwards.size(), 1u);
  // The path after the bind address supplies the destination; the further piece "/x" is ignored.
  EXPECT_EQ(forwards[0].debug(),
            "PortForwardConfig { bind_addr: 0.0.0.0:12345, dst_addr: 10.126.126.1:23456, proto: \"udp\" }");
  // A port alone is enough for this option: 1080 becomes a socks5 URL on every IPv4 address.
  EXPECT_EQ(config->get_socks5_portal()->as_str(), "socks5://0.0.0.0:1080");
  // The tcp whitelist and the STUN servers are added after the file's own entries, so "80" stays
  // in front of "443".
  EXPECT_EQ(config->get_tcp_whitelist(), (Texts{"80", "443"}));
  EXPECT_EQ(config->get_udp_whitelist(), (Texts{"53"}));
  EXPECT_EQ(config->get_stun_servers(), (Texts{"a:1", "b:2"}));
  EXPECT_EQ(config->get_stun_servers_v6(), Texts{});
  ASSERT_EQ(config->get_exit_nodes().size(), 1u);
  EXPECT_EQ(velmora::net::to_string(config->get_exit_nodes()[0]), "10.0.0.7");
  ASSERT_EQ(config->get_routes()->size(), 1u);
  // The value has the form "network->mapped network"; cidr holds the part before the arrow.
  EXPECT_EQ(velmora::net::to_string(config->get_proxy_cidrs().at(0).cidr), "10.2.0.0/24");
  EXPECT_EQ(config->get_hostname(), "h1");
  EXPECT_EQ(config->get_inst_name(), "inst");
  EXPECT_TRUE(config->get_dhcp());
  EXPECT_EQ(velmora::net::to_string(*config->get_ipv4()), "10.0.0.5/24");

  auto bare = default_config_loader();
  // An option given without a value sets an empty list, while an option left out leaves its
  // setting unset, so the routes exist and are empty but the STUN servers do not exist.
  ASSERT_TRUE(merge_network_options(options_of({"--manual-routes"}), *bare));
  EXPECT_EQ(bare->get_routes(), std::vector<velmora::net::Ipv4Network>{});
  EXPECT_FALSE(bare->get_stun_servers());
}

TEST(NetworkMerge, Failures) {
  const std::string example = ", example: udp://0.0.0.0:12345/10.126.126.1:12345";
  struct Case {
    Texts words;
    // Compared by position from the outermost message inwards. The real chain may be longer, so a
    // case can stop before texts that come from deeper layers.
    Texts chain_start;  // the outermost messages, in order
  };
  const Case cases[] = {
      {{"-l", "ws://0.0.0.0:11011"},
       {"failed to parse listeners: [\"ws://0.0.0.0:11011\"]", "invalid listener: ws://0.0.0.0:11011"}},
      {{"-l", "tcp:abc"}, {"failed to parse listeners: [\"tcp:abc\"]", "invalid listener: tcp:abc"}},
      {{"-l", "11010,65536"}, {"failed to parse listeners: [\"11010\", \"65536\"]", "invalid listener: 65536"}},
      {{"--compression", "ZSTD"}, {"unknown compression algorithm: ZSTD, supported: none, zstd"}},
      {{"--port-forward", "udp://0.0.0.0:12345"}, {"remote destination addr is missing " + example}},
      {{"--port-forward", "tcp://localhost:80/10.0.0.1:80"}, {"failed to parse local bind addr " + example}},
      {{"--port-forward", "tcp://0.0.0.0:80/nowhere"}, {"failed to parse remote destination addr " + example}},
      {{"--port-forward", "tcp://0.0.0.0/10.0.0.1:80"}, {"local bind port is missing"}},
      {{"--vpn-portal", "wg://0.0.0.0:11010/10.14.14.1/24"},
       {"failed to parse vpn portal client cidr: /10.14.14.1/24", "host part of address was not zero"}},
      {{"--vpn-portal", "wg://0.0.0.0:11010"}, {"failed to parse vpn portal client cidr: "}},
      {{"--vpn-portal", "wg://0.0.0.0/10.0.0.0/24"}, {"vpn portal url missing port"}},
      {{"--vpn-portal", "wg:10.0.0.0/24"}, {"vpn portal url missing host"}},
      {{"--vpn-portal", "wg://portal.example:11010/10.0.0.0/24"},
       {"vpn portal url host must be an ip address: portal.example:11010"}},
      {{"--vpn-portal", "no url"}, {"failed to parse vpn portal url: no url"}},
      {{"-i", "10.0.0.300"}, {"failed to parse ipv4 address: 10.0.0.300"}},
      {{"--ipv6", "zz"}, {"failed to parse ipv6 address: zz"}},
      {{"--ipv6-public-addr-prefix", "2001:db8::1/64"},
       {"failed to parse ipv6 public address prefix: 2001:db8::1/64", "host part of address was not zero"}},
      {{"-p", "tcp://10.0.0.1:1", "-p", "no url"}, {"failed to parse peer uri: no url"}},
      {{"-e", "no url"}, {"failed to parse external node uri: no url"}},
      {{"--manual-routes", "10.0.0.1/24"}, {"failed to parse route: 10.0.0.1/24"}},
      {{"-n", "10.0.0.0/33"}, {"failed to parse proxy network: 10.0.0.0/33"}},
      {{"--mapped-listeners", "ws://x"}, {"mapped listener port is missing: ws://x/"}},
      {{"--secure-mode", "--local-private-key", kKey, "--local-public-key",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
       {}},  // the key check's own text, passed on unchanged
      {{"--credential", "not base64"}, {"failed to decode private key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto config = default_config_loader();
    auto merged = merge_network_options(options_of(c.words), *config);
    ASSERT_FALSE(merged);
    const auto chain = merged.error().chain();
    ASSERT_GE(chain.size(), c.chain_start.size());
    for (std::size_t i = 0; i < c.chain_start.size(); ++i) EXPECT_EQ(chain[i], c.chain_start[i]);
    // An empty list marks the case whose wording belongs to the key check, so just the start of
    // its message is compared.
    if (c.chain_start.empty()) {
      EXPECT_TRUE(chain[0].starts_with("local public key ")) << chain[0];
    }
  }
}

TEST(NetworkMerge, AFailureKeepsTheStepsBeforeAndStoresNothingOfItsOwn) {
  // The peer and the flag are set beforehand so that the checks can tell an untouched value from a
  // stored one.
  auto config = config_of("[[peer]]\nuri = \"tcp://10.0.0.1:1\"\n[flags]\nno_tun = false\n");
  // The comma makes two peers, a valid one and a broken one. The valid one is read first, yet it
  // must not be stored when the second fails. The hostname is merged before the peers and the
  // flags after them.
  auto merged = merge_network_options(
      options_of({"--hostname", "kept", "-p", "tcp://10.0.0.2:1,bad url", "--compression", "zstd"}), *config);
  ASSERT_FALSE(merged);
  EXPECT_EQ(config->get_hostname(), "kept");
  EXPECT_EQ(config->get_peers().size(), 1u);     // the failing step stored none of its peers
  EXPECT_FALSE(config->get_flags().no_tun());    // later steps never ran

  auto forwards = default_config_loader();
  // The first forward is complete and the second lacks its destination. Unlike the peers above,
  // the complete one stays stored although the merge fails.
  ASSERT_FALSE(merge_network_options(
      options_of({"--port-forward", "tcp://0.0.0.0:1/10.0.0.1:1,tcp://0.0.0.0:2"}), *forwards));
  EXPECT_EQ(forwards->get_port_forwards().size(), 1u);  // each forward is stored before the next is read
}

}  // namespace
}  // namespace tarnwick::core
