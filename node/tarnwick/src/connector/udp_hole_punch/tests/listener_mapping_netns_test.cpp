// Punch listeners behind a router with Debian's miniupnpd: the listener the pool makes for a peer that prefers a
// port mapping holds a gateway mapping (the daemon's DNAT rule for the listener's port) while it lives, and the
// mapping is removed when the pool drops the idle listener.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "miniupnpd_lab.hpp"
#include "quiet_punch_link.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/stun_client/stun_info_collector_trait.hpp"
#include "tarnwick/udp_hole_punch/listener_pool.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::udp_hole_punch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every STUN query of a socket with one fixed public address.
class FixedStun final : public stun_client::StunInfoCollectorTrait {
 public:
  explicit FixedStun(Endpoint answer) : answer_(answer) {}
  ::common::StunInfo get_stun_info() const override { return {}; }
  asio::awaitable<Mapping> get_udp_port_mapping_with_socket(UdpSocketPtr) override { co_return answer_; }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

 private:
  Endpoint answer_;
};

using CtxLink = testing::QuietPunchLink;

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

TEST(PunchListenerMapping, TheListenerHoldsAGatewayMappingUntilThePoolDropsIt) {
  upnp::testing::MiniupnpdLab lab(true);
  const asio::ip::udp::endpoint stun(asio::ip::make_address_v4(lab.host().public_address), 40404);
  lab.host().ns.in([&] {
    asio::io_context io;
    velmora::async::ManualClock clock;
    clock.attach(io);
    auto loaded = config::TomlConfigLoader::new_from_str("");
    ASSERT_TRUE(loaded);
    auto ctx = global_ctx::GlobalCtx::create(loaded.value(), clock);
    ctx->replace_stun_info_collector(std::make_shared<FixedStun>(stun));
    auto pool = std::make_shared<PunchHoleServerCommon>(std::make_shared<CtxLink>(ctx), clock, io.get_executor());

    std::optional<std::optional<std::pair<UdpSocketPtr, UdpEndpoint>>> chosen;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { chosen.emplace(co_await pool->select_listener(false, true)); },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return chosen.has_value(); }, 20s)) << lab.daemon_log();
    ASSERT_TRUE(*chosen) << "no listener was offered";
    const auto& [socket, mapped] = **chosen;
    EXPECT_EQ(mapped, stun) << "the offered address is the socket's public one";
    const auto local_port = socket->local_endpoint().port();
    // miniupnpd was asked for the listener's own port first; its DNAT rule leads to the host's listener port.
    const auto rules = lab.rules();
    EXPECT_NE(rules.find(lab.host().address + ":" + std::to_string(local_port)), std::string::npos) << rules;
    const std::string listed = lab.host().ns.run({"/usr/bin/upnpc", "-l"}).out;
    EXPECT_NE(listed.find("->" + lab.host().address + ":" + std::to_string(local_port) + " 'Tarnwick udp hole punch'"),
              std::string::npos)
        << listed;
    chosen.reset();

    // Nobody selects it and it carries no connection: removed between 40 s and 45 s, and its mapping with it.
    for (int i = 0; i < 7; ++i) {
      clock.advance(5s);
      run_until(io, [] { return false; }, 20ms);
    }
    EXPECT_EQ(pool->listener_count(), 1u) << "kept for at least 40 s";
    for (int i = 0; i < 2; ++i) {
      clock.advance(5s);
      run_until(io, [] { return false; }, 20ms);
    }
    EXPECT_EQ(pool->listener_count(), 0u);
    EXPECT_TRUE(run_until(io, [&] {
      return lab.rules().find(lab.host().address + ":" + std::to_string(local_port)) == std::string::npos;
    }, 10s)) << lab.rules();
  });
}

}  // namespace
}  // namespace tarnwick::udp_hole_punch
