// The public-IPv6 provider role as this build carries it: a reconcile reports the role (not ready while the switch
// is on, with the instance's refusal as the reason) and withdraws the context's provider state; the loop, started
// only for a switch on without a prefix, re-checks on every event and every 5 s (manual clock) and logs a status
// once per change.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/public_ipv6_provider.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::instance {
namespace {

using namespace std::chrono_literals;
using Kind = PublicIpv6ProviderStatus::Kind;

global_ctx::GlobalCtxPtr context_of(std::string_view toml, velmora::async::Clock& clock = velmora::async::real_clock()) {
  return global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(toml).value(), clock);
}

const velmora::net::Ipv6Inet kPrefix = velmora::net::parse_ipv6_inet("2001:db8:1::/64").value();

void give_provider_state(global_ctx::GlobalCtx& ctx) {
  ctx.set_ipv6_public_addr_provider(true);
  ctx.set_public_ipv6(kPrefix);
}

TEST(PublicIpv6Provider, ReconcileReportsTheRoleAndWithdrawsItsState) {
  const std::string refusal = public_ipv6_provider_refusal_text();
  EXPECT_EQ(refusal, "anyhow error: " + std::string(kPublicIpv6ProviderRefusal));
  struct Case {
    const char* toml;
    bool had_state;
    Kind kind;
  };
  for (const Case& c : {Case{"", true, Kind::Disabled}, Case{"", false, Kind::Disabled},
                        Case{"ipv6_public_addr_auto = true\n", true, Kind::Disabled},
                        Case{"ipv6_public_addr_prefix = \"2001:db8::/64\"\n", true, Kind::Disabled},
                        Case{"ipv6_public_addr_provider = true\n", true, Kind::NotReady},
                        Case{"ipv6_public_addr_provider = true\nipv6_public_addr_auto = true\n", false, Kind::NotReady},
                        Case{"ipv6_public_addr_provider = true\nipv6_public_addr_prefix = \"2001:db8::/64\"\n", true,
                             Kind::NotReady}}) {
    auto ctx = context_of(c.toml);
    if (c.had_state) give_provider_state(*ctx);
    const auto r = public_ipv6_provider_reconcile(*ctx);
    EXPECT_EQ(r.status.kind, c.kind) << c.toml;
    EXPECT_EQ(r.status.reason, c.kind == Kind::NotReady ? refusal : "") << c.toml;
    EXPECT_EQ(r.state_withdrawn, c.had_state) << c.toml;
    EXPECT_FALSE(ctx->get_feature_flags().ipv6_public_addr_provider()) << c.toml;
    EXPECT_FALSE(ctx->get_public_ipv6()) << c.toml;
    EXPECT_FALSE(public_ipv6_provider_reconcile(*ctx).state_withdrawn) << "nothing left to withdraw: " << c.toml;
  }
}

TEST(PublicIpv6Provider, TheLoopStartsOnlyForASwitchWithoutAPrefix) {
  boost::asio::io_context io;
  for (const char* toml : {"", "ipv6_public_addr_auto = true\n",
                           "ipv6_public_addr_provider = true\nipv6_public_addr_prefix = \"2001:db8::/64\"\n"}) {
    auto ctx = context_of(toml);
    EXPECT_FALSE(start_public_ipv6_provider(io.get_executor(), ctx).valid()) << toml;
  }
}

TEST(PublicIpv6Provider, LoopLogsEachStatusOnceAndFollowsEventsAndTheClock) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  velmora::log::ScopedLogCapture capture;
  auto ctx = context_of("ipv6_public_addr_provider = true\n", clock);
  auto loop = start_public_ipv6_provider(io.get_executor(), ctx);
  ASSERT_TRUE(loop.valid());
  const auto settle = [&] {
    io.restart();
    io.poll();
  };
  const auto count = [&](const char* message) { return capture.count(message); };
  settle();
  ASSERT_EQ(count("public IPv6 provider not ready"), 1u);
  for (const auto& r : capture.records()) {
    if (r.message == "public IPv6 provider not ready") {
      EXPECT_EQ(r.field("reason"), public_ipv6_provider_refusal_text());
    }
  }
  // The same status every 5 s: no new warning. State that appears is withdrawn by the next pass, which says so.
  clock.advance(15s);
  settle();
  EXPECT_EQ(count("public IPv6 provider not ready"), 1u);
  give_provider_state(*ctx);
  clock.advance(4s);
  settle();
  EXPECT_TRUE(ctx->get_public_ipv6()) << "no pass before the 5 s";
  clock.advance(1s);
  settle();
  EXPECT_FALSE(ctx->get_public_ipv6());
  EXPECT_EQ(count("public IPv6 provider runtime state changed"), 1u);
  // An event starts a pass at once.
  give_provider_state(*ctx);
  ctx->issue_event(global_ctx::event::ConfigPatched{});
  settle();
  EXPECT_FALSE(ctx->get_public_ipv6());
  EXPECT_EQ(count("public IPv6 provider runtime state changed"), 2u);

  // Switched off: one "disabled", and from then on only events start a pass.
  ctx->config().set_ipv6_public_addr_provider(false);
  clock.advance(5s);
  settle();
  EXPECT_EQ(count("public IPv6 provider disabled"), 1u);
  give_provider_state(*ctx);
  clock.advance(30s);
  settle();
  EXPECT_TRUE(ctx->get_public_ipv6()) << "no pass without an event";
  ctx->issue_event(global_ctx::event::ConfigPatched{});
  settle();
  EXPECT_FALSE(ctx->get_public_ipv6());
  EXPECT_EQ(count("public IPv6 provider disabled"), 1u);
  EXPECT_EQ(count("public IPv6 provider not ready"), 1u);

  // The loop holds the context weakly: once it is released the bus closes and the loop ends.
  std::weak_ptr<global_ctx::GlobalCtx> weak = ctx;
  ctx.reset();
  EXPECT_TRUE(weak.expired());
  settle();
  EXPECT_TRUE(loop.is_finished());
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::instance
