// One instance built and started on the manual clock: the start-up in order, the steps that fail with the inert
// components, the NIC channel drained, and the release that reports once the peer manager is freed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::instance {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  Fixture() { clock.attach(io); }
  ~Fixture() { clock.detach(io); }

  std::unique_ptr<Instance> make(std::string_view toml, Instance::Options options = {}) {
    auto cfg = config::TomlConfigLoader::new_from_str(toml);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
    auto inst = Instance::create(cfg.value(), io.get_executor(), clock, std::move(options));
    EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
    return inst ? std::move(inst).value() : nullptr;
  }
  velmora::Result<void, common::Error> run(Instance& inst) {
    return velmora::testing::run_coro(io, inst.run(), {.after_done = velmora::testing::AfterDone::Stop});
  }
};

constexpr std::string_view kBase = "instance_name = \"t\"\nstun_servers = []\nlisteners = []\n";

TEST(Instance, StartsWithTheRingListenerAndLogsItsConfigurationMasked) {
  Fixture f;
  velmora::log::ScopedLogCapture capture;
  auto inst = f.make(std::string(kBase) + "[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"hunter2\"\n");
  ASSERT_TRUE(inst);
  auto events = inst->global_ctx()->subscribe();
  ASSERT_TRUE(f.run(*inst));
  EXPECT_NE(inst->peer_manager()->my_peer_id(), 0u);
  bool creating = false;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("[INIT] instance creating. config: ")) {
      creating = true;
      EXPECT_EQ(r.message.find("hunter2"), std::string::npos);
      EXPECT_NE(r.message.find("network_name = \"n\""), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(creating);
  bool ring = false;
  while (auto e = events.try_recv()) {
    if (auto* added = std::get_if<global_ctx::event::ListenerAdded>(&*e)) {
      ring = ring || added->url.as_str() == "ring://" + common::to_string(inst->global_ctx()->id());
    }
  }
  EXPECT_TRUE(ring);
  EXPECT_TRUE(capture.contains(velmora::log::Level::Info, "tcp hole punch client start"));
}

TEST(Instance, StepsTheInertComponentsCannotServeFailTheStartUp) {
  struct Case {
    std::string toml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ipv6_public_addr_provider = true\n",
       "the provider feature requires Linux; run without --ipv6-public-addr-provider on this node, or move the "
       "provider role to a Linux node. client mode (--ipv6-public-addr-auto) works on all platforms"},
      {"ipv6_public_addr_provider = true\nipv6_public_addr_auto = true\n",
       "the provider feature requires Linux; run without --ipv6-public-addr-provider on this node, or move the "
       "provider role to a Linux node. client mode (--ipv6-public-addr-auto) works on all platforms"},
      {"tcp_whitelist = [\"1-2-3\"]\n", "Invalid port range format: 1-2-3"},
      {"tcp_whitelist = [\"80\"]\n", "ACL filter is not available in this build"},
      {"[[proxy_network]]\ncidr = \"10.1.0.0/16\"\n", "IP proxy is not available in this build"},
      {"[[peer]]\nuri = \"tcp://127.0.0.1:1\"\n", "manual connector is not available in this build"},
      {"socks5_proxy = \"socks5://0.0.0.0:1080\"\n", "SOCKS5 portal is not available in this build"},
      {"[[port_forward]]\nbind_addr = \"0.0.0.0:80\"\ndst_addr = \"10.0.0.1:80\"\nproto = \"tcp\"\n",
       "port forwarding is not available in this build"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto inst = f.make(std::string(kBase) + c.toml, Instance::Options::inert());
    ASSERT_TRUE(inst) << c.toml;
    auto r = f.run(*inst);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message(), c.error) << c.toml;
  }
}

TEST(Instance, AConfiguredVpnPortalStartsTheNullPortalWithAWarning) {
  Fixture f;
  velmora::log::ScopedLogCapture capture;
  auto inst = f.make(std::string(kBase) +
                     "[vpn_portal_config]\nclient_cidr = \"10.14.14.0/24\"\nwireguard_listen = \"0.0.0.0:22022\"\n");
  ASSERT_TRUE(inst);
  ASSERT_TRUE(f.run(*inst));
  EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "VPN portal is configured"));
  EXPECT_EQ(inst->components().vpn_portal->name(), "null");
}

TEST(Instance, ANetworkTheRelayWhitelistDoesNotAdmitAnnouncesThatItAvoidsRelayingData) {
  struct Case {
    std::string whitelist, network;
    bool avoid;
  };
  const std::vector<Case> cases = {
      {"*", "home", false},        {"home office", "home", false}, {"ho*", "home", false},
      {"office lab?", "home", true}, {"", "home", true},           {"lab?", "lab1", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto inst = f.make(std::string(kBase) + "[network_identity]\nnetwork_name = \"" + c.network +
                           "\"\n[flags]\nrelay_network_whitelist = \"" + c.whitelist + "\"\n",
                       Instance::Options::inert());
    ASSERT_TRUE(inst) << c.whitelist;
    EXPECT_EQ(inst->global_ctx()->get_feature_flags().avoid_relay_data(), c.avoid) << c.whitelist << " " << c.network;
  }
}

TEST(Instance, AnUnsupportedCompressionIsRefusedAtConstruction) {
  Fixture f;
  auto cfg = config::TomlConfigLoader::new_from_str(std::string(kBase) + "[flags]\ndata_compress_algo = 3\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto inst = Instance::create(cfg.value(), f.io.get_executor(), f.clock);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().chain(), (std::vector<std::string>{"invalid data compress algo, maybe some features not enabled",
                                                             "Invalid CompressionAlgoPb"}));
}

TEST(Instance, ReleaseReportsOnceThePeerManagerIsFreed) {
  Fixture f;
  velmora::log::ScopedLogCapture capture;
  auto inst = f.make(kBase);
  ASSERT_TRUE(inst);
  ASSERT_TRUE(f.run(*inst));
  const auto peer_id = inst->peer_manager()->my_peer_id();
  inst.reset();
  f.io.restart();
  f.io.poll();
  f.clock.advance(60ms);
  f.clock.advance(60ms);
  EXPECT_TRUE(capture.contains(velmora::log::Level::Info,
                               "Instance for peer " + std::to_string(peer_id) + " dropped, all resources cleared."));
}

TEST(Instance, ItsStatisticsDropTheSeriesNobodyHoldsOnceIdleForThreeMinutes) {
  Fixture f;
  auto inst = f.make(kBase);
  ASSERT_TRUE(inst);
  auto& stats = inst->global_ctx()->stats();
  const auto labels = [](const char* network) {
    return stats::LabelSet().with_label_type(stats::LabelType::network_name(network));
  };
  // The total of the series of `name` on `network`, or none when the manager holds no such series.
  const auto total = [&stats, &labels](stats::MetricName name, const char* network) -> std::optional<std::uint64_t> {
    for (const auto& sample : stats.get_all_metrics()) {
      if (sample.name == name && sample.labels == labels(network)) return sample.value;
    }
    return std::nullopt;
  };
  auto held = stats.get_counter(stats::MetricName::TrafficBytesTx, labels("held"));
  held.add(5);
  stats.get_counter(stats::MetricName::PeerRpcClientTx, labels("once")).inc();
  const auto pass = [&f](std::chrono::seconds by) {
    f.clock.advance(by);
    f.io.restart();
    f.io.poll();
  };
  pass(0s);  // the pass at start
  pass(60s);
  pass(60s);
  EXPECT_EQ(total(stats::MetricName::PeerRpcClientTx, "once"), 1u);  // idle for 120 s: kept
  pass(60s);                                                          // the pass at 180 s
  EXPECT_EQ(total(stats::MetricName::PeerRpcClientTx, "once"), std::nullopt);
  EXPECT_EQ(total(stats::MetricName::TrafficBytesTx, "held"), 5u);  // a held series stays, however old
  pass(600s);
  EXPECT_EQ(total(stats::MetricName::TrafficBytesTx, "held"), 5u);
  // Counted again, the dropped series starts from 0.
  EXPECT_EQ(stats.get_counter(stats::MetricName::PeerRpcClientTx, labels("once")).get(), 0u);
}

}  // namespace
}  // namespace tarnwick::instance
