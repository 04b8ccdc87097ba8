// The instance queries of the published services: answers from the configuration and the null portal, and the
// errors of a service whose instance is gone.
#include <gtest/gtest.h>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/launcher/api_service.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::launcher {
namespace {

using velmora::testing::run_coro;

// Runs the instance query services against small TOML configurations: a GlobalCtx is created,
// given to a service, and the returned coroutine is run to its end with run_coro. A service does
// not keep what it queries alive, so the successful queries have to run before the test resets its
// pointers, and the same queries then return errors that name the missing object. Two smaller
// tests cover how a forward's protocol text becomes a socket type and what the null portal
// answers.
TEST(ApiService, QueriesAnswerFromTheInstanceAndFailOnceItIsGone) {
  auto ctx = global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(
      "mapped_listeners = [\"tcp://1.2.3.4:5\"]\n[[port_forward]]\nbind_addr = \"0.0.0.0:80\"\n"
      "dst_addr = \"10.0.0.1:8080\"\nproto = \"udp\"\n").value());
  PortForwardService forwards(ctx);
  MappedListenerService mapped(ctx);
  auto f = run_coro(forwards.list_port_forward({}, {})).value();
  ASSERT_EQ(f.cfgs_size(), 1);
  EXPECT_EQ(f.cfgs(0).bind_addr().port(), 80u);
  EXPECT_EQ(f.cfgs(0).dst_addr().ipv4().addr(), 0x0A000001u);
  EXPECT_EQ(f.cfgs(0).socket_type(), ::common::SocketType::UDP);
  auto m = run_coro(mapped.list_mapped_listener({}, {})).value();
  ASSERT_EQ(m.mappedlisteners_size(), 1);
  EXPECT_EQ(m.mappedlisteners(0).url().url(), "tcp://1.2.3.4:5");

  auto portal = std::make_shared<instance::NullVpnPortal>();
  std::shared_ptr<peers::PeerManager> none;
  VpnPortalService without_manager(none, portal);
  // The portal is still alive here, so the query gets past it and fails on the null manager.
  EXPECT_EQ(run_coro(without_manager.get_vpn_portal_info({}, {})).error().text, "peer manager not available");

  ctx.reset();
  EXPECT_EQ(run_coro(forwards.list_port_forward({}, {})).error().text,
            "tarnwick::common::global_ctx::GlobalCtx not available");
  EXPECT_EQ(run_coro(mapped.list_mapped_listener({}, {})).error().text,
            "tarnwick::common::global_ctx::GlobalCtx not available");
  portal.reset();
  // Both objects are gone now, and the portal's message wins: the portal is looked at before the
  // manager.
  EXPECT_EQ(run_coro(without_manager.get_vpn_portal_info({}, {})).error().text, "vpn portal not available");
}

// The protocol text of a forward is kept as written (a run request's "UDP" stays "UDP"); its case does not matter.
TEST(ApiService, APortForwardIsUdpWhateverTheCaseOfItsProtocol) {
  struct Case {
    const char* proto;
    ::common::SocketType type;
  };
  // The whole word has to match, so "udp6" is not UDP, and unknown or empty text falls back to
  // TCP.
  const std::vector<Case> cases = {{"udp", ::common::SocketType::UDP}, {"UDP", ::common::SocketType::UDP},
                                   {"Udp", ::common::SocketType::UDP}, {"tcp", ::common::SocketType::TCP},
                                   {"TCP", ::common::SocketType::TCP}, {"udp6", ::common::SocketType::TCP},
                                   {"", ::common::SocketType::TCP}};
  for (const auto& c : cases) {
    auto ctx = global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(
        std::string("[[port_forward]]\nbind_addr = \"0.0.0.0:80\"\ndst_addr = \"10.0.0.1:8080\"\nproto = \"") +
        c.proto + "\"\n").value());
    PortForwardService forwards(ctx);
    auto f = run_coro(forwards.list_port_forward({}, {})).value();
    ASSERT_EQ(f.cfgs_size(), 1) << c.proto;
    EXPECT_EQ(f.cfgs(0).socket_type(), c.type) << c.proto;
  }
}

TEST(ApiService, TheNullPortalStartsEveryTimeAndServesNoClient) {
  instance::NullVpnPortal portal;
  auto ctx = global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str("").value());
  // The second start runs on the portal that has already started and has to succeed too, again
  // with a null peer manager.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(run_coro(portal.start(ctx, nullptr)));
  EXPECT_EQ(run_coro(portal.client_config(nullptr)), "");
  EXPECT_TRUE(run_coro(portal.list_clients()).empty());
  EXPECT_EQ(portal.name(), "null");
}

}  // namespace
}  // namespace tarnwick::launcher
