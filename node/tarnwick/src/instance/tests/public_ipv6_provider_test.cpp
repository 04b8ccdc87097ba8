// The public-IPv6 provider role as this build carries it: a reconcile keeps the role withdrawn from both
// feature-flag sets or refuses the provider switch, and the loop repeats it every 5 seconds on the manual clock
// until the global context goes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/public_ipv6_provider.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::instance {
namespace {

using namespace std::chrono_literals;

global_ctx::GlobalCtxPtr context_of(std::string_view toml, velmora::async::Clock& clock = velmora::async::real_clock()) {
  return global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(toml).value(), clock);
}

TEST(PublicIpv6Provider, ReconcileWithdrawsTheRoleOrRefusesTheSwitch) {
  struct Case {
    const char* toml;
    bool refused;
  };
  for (const Case& c : {Case{"", false}, Case{"ipv6_public_addr_auto = true\n", false},
                        Case{"ipv6_public_addr_prefix = \"2001:db8::/64\"\n", false},
                        Case{"ipv6_public_addr_provider = true\n", true}}) {
    auto ctx = context_of(c.toml);
    ctx->set_ipv6_public_addr_provider(true);  // announced by someone before
    ASSERT_TRUE(ctx->get_feature_flags().ipv6_public_addr_provider()) << c.toml;
    auto reconciled = velmora::testing::run_coro(public_ipv6_provider_reconcile(*ctx));
    if (c.refused) {
      ASSERT_FALSE(reconciled) << c.toml;
      EXPECT_EQ(reconciled.error(), kPublicIpv6ProviderRefusal);
      EXPECT_TRUE(ctx->get_feature_flags().ipv6_public_addr_provider()) << "a refusal changes nothing";
    } else {
      EXPECT_TRUE(reconciled) << c.toml;
      EXPECT_FALSE(ctx->get_feature_flags().ipv6_public_addr_provider()) << c.toml;
    }
  }
}

TEST(PublicIpv6Provider, LoopRepeatsEveryFiveSecondsWhileTheContextLives) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto ctx = context_of("", clock);
  auto loop = start_public_ipv6_provider(io.get_executor(), ctx);
  const auto settle = [&] {
    io.restart();
    io.poll();
  };
  settle();
  ctx->set_ipv6_public_addr_provider(true);
  clock.advance(4s);
  settle();
  EXPECT_TRUE(ctx->get_feature_flags().ipv6_public_addr_provider());
  clock.advance(1s);
  settle();
  EXPECT_FALSE(ctx->get_feature_flags().ipv6_public_addr_provider());
  ctx->set_ipv6_public_addr_provider(true);
  clock.advance(5s);
  settle();
  EXPECT_FALSE(ctx->get_feature_flags().ipv6_public_addr_provider());

  // The loop holds the context weakly: once it is released the next round ends the loop.
  std::weak_ptr<global_ctx::GlobalCtx> weak = ctx;
  ctx.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(loop.is_finished());
  clock.advance(5s);
  settle();
  EXPECT_TRUE(loop.is_finished());
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::instance
