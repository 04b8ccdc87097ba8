// Configuration patches on a global context with the inert components: checks before changes, each step's
// effect on the configuration, skipped entries, failures that keep earlier steps, and the ConfigPatched event.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/config_patcher.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::instance {
namespace {

using ::api::config::InstanceConfigPatch;

struct PatcherFixture {
  global_ctx::GlobalCtxPtr ctx;
  global_ctx::EventReceiver events;
  InstanceComponents components;
  InstanceConfigPatcher patcher;
  explicit PatcherFixture(std::string_view toml)
      : ctx(global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(toml).value())),
        events(ctx->subscribe()),
        patcher(ctx, components.socks5, std::weak_ptr<peers::PeerManager>(), components.manual_connector,
                components.acl_filter) {}
  velmora::Result<void, common::Error> apply(const std::function<void(InstanceConfigPatch&)>& edit) {
    ::api::config::PatchConfigRequest request;
    edit(*request.mutable_patch());
    return velmora::testing::run_coro(patcher.patch_config(request));
  }
  int patched_events() {
    int n = 0;
    while (auto e = events.try_recv()) n += std::holds_alternative<global_ctx::event::ConfigPatched>(*e) ? 1 : 0;
    return n;
  }
};

::api::config::ConfigPatchAction action(int wire) { return static_cast<::api::config::ConfigPatchAction>(wire); }

::common::Ipv4Inet ipv4_inet(std::uint32_t addr, std::uint32_t len) {
  ::common::Ipv4Inet i;
  i.mutable_address()->set_addr(addr);
  i.set_network_length(len);
  return i;
}

TEST(ConfigPatcher, RequestsWithoutAPatchOrWithAnEmptyOne) {
  PatcherFixture f("");
  EXPECT_TRUE(velmora::testing::run_coro(f.patcher.patch_config({})));
  EXPECT_EQ(f.patched_events(), 0);
  EXPECT_TRUE(f.apply([](auto&) {}));
  EXPECT_EQ(f.patched_events(), 1);
}

TEST(ConfigPatcher, ChecksFailBeforeAnythingChanges) {
  struct Case {
    std::function<void(InstanceConfigPatch&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.set_hostname("new"); p.set_ipv6_public_addr_prefix(" 2001:db8::1/64 "); },
       "failed to parse ipv6 public address prefix: 2001:db8::1/64"},
      {[](auto& p) { p.set_hostname("new"); p.mutable_ipv6()->set_network_length(129); }, "invalid prefix length 129"},
      {[](auto& p) { p.set_hostname("new"); *p.mutable_ipv4() = ipv4_inet(1, 33); }, "invalid prefix length 33"},
  };
  for (const auto& c : cases) {
    PatcherFixture f("hostname = \"old\"\n");
    auto r = f.apply(c.edit);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(f.ctx->config().get_hostname(), "old");
    EXPECT_EQ(f.patched_events(), 0);
  }
}

TEST(ConfigPatcher, TheProviderSwitchIsReportedNotReadyNotRefused) {
  // A patch switching the role on applies; the loop it starts (without a prefix) warns once with the refusal. With
  // a prefix in the same patch the one reconcile runs and no loop starts.
  for (const bool with_prefix : {false, true}) {
    boost::asio::io_context io;  // outlives the patcher and the loop it holds
    velmora::log::ScopedLogCapture capture;
    PatcherFixture f("hostname = \"old\"\n");
    f.ctx->set_ipv6_public_addr_provider(true);  // provider state announced before: withdrawn by the reconcile
    ::api::config::PatchConfigRequest request;
    request.mutable_patch()->set_hostname("new");
    request.mutable_patch()->set_ipv6_public_addr_provider(true);
    if (with_prefix) request.mutable_patch()->set_ipv6_public_addr_prefix("2001:db8::/64");
    auto r = velmora::testing::run_coro(io, f.patcher.patch_config(request), {.after_done = velmora::testing::AfterDone::Stop});
    ASSERT_TRUE(r) << r.error().message();
    io.restart();
    io.poll();
    EXPECT_EQ(f.ctx->config().get_hostname(), "new");
    EXPECT_TRUE(f.ctx->config().get_ipv6_public_addr_provider());
    EXPECT_FALSE(f.ctx->get_feature_flags().ipv6_public_addr_provider());
    EXPECT_EQ(capture.count(velmora::log::Level::Warn, "public IPv6 provider not ready"), with_prefix ? 0u : 1u);
    // A second patch while the loop runs starts no second one.
    ::api::config::PatchConfigRequest again;
    again.mutable_patch()->set_hostname("again");
    ASSERT_TRUE(velmora::testing::run_coro(io, f.patcher.patch_config(again), {.after_done = velmora::testing::AfterDone::Stop}));
    io.restart();
    io.poll();
    EXPECT_EQ(capture.count(velmora::log::Level::Warn, "public IPv6 provider not ready"), with_prefix ? 0u : 1u);
  }
}

TEST(ConfigPatcher, StepsChangeTheConfigurationInOrder) {
  PatcherFixture f("dhcp = true\nipv4 = \"10.0.0.9/24\"\nroutes = [\"10.2.0.0/16\"]\nipv6_public_addr_prefix = \"2001:db8::/64\"\n");
  velmora::log::ScopedLogCapture capture;
  auto r = f.apply([](InstanceConfigPatch& p) {
    p.set_hostname("renamed");
    *p.mutable_ipv4() = ipv4_inet(0x0A000005, 24);  // ignored: dhcp is on
    p.set_disable_relay_data(true);
    p.set_ipv6_public_addr_prefix("   ");
    auto* route = p.add_routes();
    route->set_action(action(1));
    *route->mutable_cidr() = ipv4_inet(0x0A020000, 16);
    p.add_proxy_networks()->set_action(action(2));  // Clear without a cidr: skipped
    auto* add = p.add_proxy_networks();
    add->set_action(action(0));
    *add->mutable_cidr() = ipv4_inet(0x0A010000, 16);
    auto* bad = p.add_proxy_networks();
    bad->set_action(action(9));
    *bad->mutable_cidr() = ipv4_inet(0x0A030000, 16);
    auto* ml = p.add_mapped_listeners();
    ml->set_action(action(0));
    ml->mutable_url()->set_url("tcp://1.2.3.4:5");
  });
  ASSERT_TRUE(r) << r.error().message();
  auto& cfg = f.ctx->config();
  EXPECT_EQ(cfg.get_hostname(), "renamed");
  EXPECT_EQ(f.ctx->get_hostname(), "renamed");
  EXPECT_EQ(velmora::net::to_string(*cfg.get_ipv4()), "10.0.0.9/24");
  EXPECT_TRUE(f.ctx->get_flags().disable_relay_data());
  EXPECT_TRUE(f.ctx->get_feature_flags().avoid_relay_data());
  EXPECT_FALSE(cfg.get_ipv6_public_addr_prefix());
  EXPECT_FALSE(cfg.get_routes());  // the only route removed: unset
  ASSERT_EQ(cfg.get_proxy_cidrs().size(), 1u);
  EXPECT_EQ(velmora::net::to_string(cfg.get_proxy_cidrs()[0].cidr), "10.1.0.0/16");
  EXPECT_EQ(cfg.get_mapped_listeners().size(), 1u);
  EXPECT_EQ(f.patched_events(), 1);
  EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "Proxy network cidr is None, skipping."));
  EXPECT_TRUE(capture.contains(velmora::log::Level::Info, "Proxy network added: 10.1.0.0/16"));
  EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "Invalid proxy network action: 9"));
}

// The public-IPv6 prefix is read without the white space around it, form feeds and vertical tabs included.
TEST(ConfigPatcher, ThePublicIpv6PrefixIsTrimmedOfAllWhiteSpace) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;  // none: the prefix is cleared
  };
  const std::vector<Case> cases = {
      {" \f\v\t\r\n", std::nullopt},
      {"\v2001:db8::/64\f", "2001:db8::/64"},
      {" 2001:db8:1:: ", "2001:db8:1::"},
  };
  for (const auto& c : cases) {
    PatcherFixture f("ipv6_public_addr_prefix = \"2001:db8:ffff::/48\"\n");
    auto r = f.apply([&c](InstanceConfigPatch& p) { p.set_ipv6_public_addr_prefix(c.text); });
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    const auto prefix = f.ctx->config().get_ipv6_public_addr_prefix();
    ASSERT_EQ(prefix.has_value(), c.stored.has_value()) << c.text;
    if (prefix) {
      EXPECT_EQ(velmora::net::to_string(*prefix), *c.stored) << c.text;
    }
  }
}

// With DHCP on the patch's IPv4 address is not used, so not even a prefix over 32 can fail the patch.
TEST(ConfigPatcher, AnIpv4AddressIsIgnoredWhileDhcpIsOn) {
  for (const std::uint32_t length : {24u, 33u, 280u}) {
    PatcherFixture f("dhcp = true\nipv4 = \"10.0.0.9/24\"\n");
    auto r = f.apply([length](InstanceConfigPatch& p) {
      p.set_hostname("renamed");
      *p.mutable_ipv4() = ipv4_inet(0x0A000005, length);
    });
    ASSERT_TRUE(r) << length << ": " << r.error().message();
    EXPECT_EQ(f.ctx->config().get_hostname(), "renamed") << length;
    EXPECT_EQ(velmora::net::to_string(*f.ctx->get_ipv4()), "10.0.0.9/24") << length;
    EXPECT_EQ(f.patched_events(), 1) << length;
  }
}

// A patch that touches a public-IPv6 setting reconciles the provider role (withdrawn: this build has no provider);
// any other patch leaves the announced flags alone.
TEST(ConfigPatcher, PublicIpv6SettingsReconcileTheProviderRole) {
  struct Case {
    const char* name;
    std::function<void(InstanceConfigPatch&)> edit;
    bool reconciled;
  };
  const std::vector<Case> cases = {
      // Every patch runs one reconcile, whatever it changes.
      {"hostname only", [](auto& p) { p.set_hostname("h"); }, true},
      {"auto", [](auto& p) { p.set_ipv6_public_addr_auto(true); }, true},
      {"provider off", [](auto& p) { p.set_ipv6_public_addr_provider(false); }, true},
      {"prefix", [](auto& p) { p.set_ipv6_public_addr_prefix("2001:db8::/64"); }, true},
  };
  for (const auto& c : cases) {
    PatcherFixture f("");
    f.ctx->set_ipv6_public_addr_provider(true);
    auto r = f.apply(c.edit);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(f.ctx->get_feature_flags().ipv6_public_addr_provider(), !c.reconciled) << c.name;
  }
}

TEST(ConfigPatcher, AFailingStepKeepsWhatCameBeforeAndIssuesNoEvent) {
  {
    PatcherFixture f("");
    auto r = f.apply([](InstanceConfigPatch& p) {
      auto* a = p.add_proxy_networks();
      a->set_action(action(0));
      *a->mutable_cidr() = ipv4_inet(0x0A090000, 16);
      auto* b = p.add_proxy_networks();
      b->set_action(action(0));
      *b->mutable_cidr() = ipv4_inet(0x0A010000, 16);
      *b->mutable_mapped_cidr() = ipv4_inet(0xC0A80000, 24);
    });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Mapped CIDR must have the same network length"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(f.ctx->config().get_proxy_cidrs().size(), 1u);
    EXPECT_EQ(f.patched_events(), 0);
  }
  {
    PatcherFixture f("");
    auto r = f.apply([](InstanceConfigPatch& p) {
      auto* fwd = p.add_port_forwards();
      fwd->set_action(action(0));
      fwd->mutable_cfg()->mutable_dst_addr()->mutable_ipv4()->set_addr(0x0A000002);
      fwd->mutable_cfg()->mutable_dst_addr()->set_port(80);
      fwd->mutable_cfg()->set_socket_type(::common::SocketType::UDP);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to reload port forwards");
    EXPECT_EQ(r.error().chain().at(1), "port forwarding is not available in this build");
    const auto forwards = f.ctx->config().get_port_forwards();
    ASSERT_EQ(forwards.size(), 1u);  // the configuration holds the new list
    EXPECT_EQ(velmora::net::to_string(forwards[0].bind_addr), "0.0.0.0:0");
    EXPECT_EQ(velmora::net::to_string(forwards[0].dst_addr), "10.0.0.2:80");
    EXPECT_EQ(forwards[0].proto, "udp");
  }
  {
    PatcherFixture f("");
    velmora::log::ScopedLogCapture capture;
    auto r = f.apply([](InstanceConfigPatch& p) {
      p.add_connectors()->set_action(action(0));
      auto* c = p.add_connectors();
      c->set_action(action(0));
      c->mutable_url()->set_url("tcp://10.0.0.3:11010");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "manual connector is not available in this build");
    EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "Connector url is None, skipping."));
  }
  {
    PatcherFixture f("");
    auto r = f.apply([](InstanceConfigPatch& p) {
      auto* route = p.add_routes();
      route->set_action(action(0));
      *route->mutable_cidr() = ipv4_inet(0x0A000001, 16);  // host bits set where a network is needed
    });
    ASSERT_FALSE(r);
  }
}

// A patch that reaches an instance being torn down: the step whose component is gone fails with that component's
// text, before it changes anything of its own, and the patch goes no further (the host name of the same patch is
// not applied, no event is issued). The fixture's patcher has no peer manager at all.
TEST(ConfigPatcher, AComponentThatIsGoneFailsItsStepWithItsName) {
  struct Case {
    std::string name;
    std::function<void(PatcherFixture&)> drop;
    std::function<void(InstanceConfigPatch&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"global context", [](PatcherFixture& f) { f.ctx.reset(); }, [](InstanceConfigPatch&) {},
       "tarnwick::common::global_ctx::GlobalCtx not available"},
      {"gateway", [](PatcherFixture& f) { f.components.socks5.reset(); },
       [](InstanceConfigPatch& p) {
         auto* fwd = p.add_port_forwards();
         fwd->set_action(action(0));
         fwd->mutable_cfg()->mutable_dst_addr()->mutable_ipv4()->set_addr(0x0A000002);
         fwd->mutable_cfg()->mutable_dst_addr()->set_port(80);
       },
       "socks5 server not available"},
      {"peer manager for the ACL", [](PatcherFixture&) {}, [](InstanceConfigPatch& p) { p.mutable_acl(); },
       "tarnwick::peers::peer_manager::PeerManager not available"},
      {"peer manager for the exit nodes", [](PatcherFixture&) {},
       [](InstanceConfigPatch& p) {
         auto* node = p.add_exit_nodes();
         node->set_action(action(0));
         node->mutable_node()->mutable_ipv4()->set_addr(0x0A000009);
       },
       "tarnwick::peers::peer_manager::PeerManager not available"},
      {"manual connector manager", [](PatcherFixture& f) { f.components.manual_connector.reset(); },
       [](InstanceConfigPatch& p) {
         auto* c = p.add_connectors();
         c->set_action(action(0));
         c->mutable_url()->set_url("tcp://10.0.0.3:11010");
       },
       "tarnwick::connector::manual::ManualConnectorManager not available"},
  };
  for (const auto& c : cases) {
    PatcherFixture f("hostname = \"before\"\n");
    c.drop(f);
    auto r = f.apply([&](InstanceConfigPatch& p) {
      c.edit(p);
      p.set_hostname("after");
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(f.patched_events(), 0) << c.name;
    if (!f.ctx) continue;
    auto& cfg = f.ctx->config();
    EXPECT_EQ(cfg.get_hostname(), "before") << c.name;
    EXPECT_EQ(f.ctx->get_hostname(), "before") << c.name;
    EXPECT_TRUE(cfg.get_port_forwards().empty()) << c.name;
    EXPECT_TRUE(cfg.get_exit_nodes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::instance
