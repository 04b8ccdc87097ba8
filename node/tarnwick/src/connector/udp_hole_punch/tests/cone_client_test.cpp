// The cone client's start, on the manual clock: the peer's listener selection and this node's own public address
// are looked up side by side (an attempt costs the longer of the two, not their sum), and the selection's answer is
// judged first, as when it was awaited alone: a peer without the service is blacklisted and a missing or refused
// listener address is the error, whatever the own lookup gave. No case gets as far as sending a datagram.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quiet_punch_link.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/stun_client/stun_info_collector_trait.hpp"
#include "tarnwick/udp_hole_punch/cone.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::udp_hole_punch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The peer's side: select_punch_listener answers after `delay` with `answer`.
class SlowPeer final : public ::peer_rpc::UdpHolePunchRpc {
 public:
  SlowPeer(velmora::async::Clock& clock, velmora::async::Duration delay,
           proto::RpcResult<::peer_rpc::SelectPunchListenerResponse> answer)
      : clock_(clock), delay_(delay), answer_(std::move(answer)) {}
  proto::RpcTask<::peer_rpc::SelectPunchListenerResponse> select_punch_listener(
      proto::BaseController, ::peer_rpc::SelectPunchListenerRequest) override {
    co_await clock_.sleep_for(delay_);
    co_return answer_;
  }
  proto::RpcTask<::common::Void> send_punch_packet_cone(proto::BaseController,
                                                        ::peer_rpc::SendPunchPacketConeRequest) override {
    ++cone_requests;
    co_return ::common::Void{};
  }
  proto::RpcTask<::peer_rpc::SendPunchPacketHardSymResponse> send_punch_packet_hard_sym(
      proto::BaseController, ::peer_rpc::SendPunchPacketHardSymRequest) override {
    co_return velmora::err(proto::RpcError::execution("not here"));
  }
  proto::RpcTask<::common::Void> send_punch_packet_easy_sym(proto::BaseController,
                                                            ::peer_rpc::SendPunchPacketEasySymRequest) override {
    co_return velmora::err(proto::RpcError::execution("not here"));
  }
  proto::RpcTask<::peer_rpc::SendPunchPacketBothEasySymResponse> send_punch_packet_both_easy_sym(
      proto::BaseController, ::peer_rpc::SendPunchPacketBothEasySymRequest) override {
    co_return velmora::err(proto::RpcError::execution("not here"));
  }

  int cone_requests = 0;

 private:
  velmora::async::Clock& clock_;
  velmora::async::Duration delay_;
  proto::RpcResult<::peer_rpc::SelectPunchListenerResponse> answer_;
};

// This node's STUN side: the socket's public address after `delay`, or a failure.
class SlowStun final : public stun_client::StunInfoCollectorTrait {
 public:
  SlowStun(velmora::async::Clock& clock, velmora::async::Duration delay, bool answers)
      : clock_(clock), delay_(delay), answers_(answers) {}
  ::common::StunInfo get_stun_info() const override { return {}; }
  asio::awaitable<Mapping> get_udp_port_mapping_with_socket(UdpSocketPtr) override {
    asked_at = clock_.now();
    co_await clock_.sleep_for(delay_);
    if (!answers_) co_return velmora::err(common::CommonError(common::CommonError::NotFound{}));
    co_return UdpEndpoint(asio::ip::make_address("203.0.113.7"), 40001);
  }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

  std::optional<velmora::async::MonoTime> asked_at;

 private:
  velmora::async::Clock& clock_;
  velmora::async::Duration delay_;
  bool answers_;
};


::peer_rpc::SelectPunchListenerResponse listener_at(const char* ip, std::uint16_t port) {
  ::peer_rpc::SelectPunchListenerResponse response;
  *response.mutable_listener_mapped_addr() = endpoint_message(UdpEndpoint(asio::ip::make_address(ip), port));
  return response;
}

TEST(ConeClient, TheListenerSelectionAndTheOwnAddressRunSideBySideAndTheSelectionIsJudgedFirst) {
  struct Case {
    const char* name;
    proto::RpcResult<::peer_rpc::SelectPunchListenerResponse> answer;
    bool own_answers;
    std::string error;  // the attempt's error text holds this
    bool blacklisted;
  };
  const std::vector<Case> cases = {
      // A loopback listener is refused before anything is sent: the attempt ends when the slower lookup did.
      {"a refused listener", listener_at("127.0.0.1", 41000), true, "select_punch_listener", false},
      {"a peer without the service", velmora::err(proto::RpcError::invalid_service_key("UdpHolePunchRpc", "peer_rpc")),
       false, "", true},
      {"an answer without address", proto::RpcResult<::peer_rpc::SelectPunchListenerResponse>(
                                        ::peer_rpc::SelectPunchListenerResponse{}),
       false,
       "select_punch_listener response missing listener_mapped_addr", false},
      {"an allowed listener, no own address", listener_at("198.51.100.20", 41000), false,
       "failed to resolve udp public addr for cone hole punch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::async::ManualClock clock;
    asio::io_context io;
    auto loaded = config::TomlConfigLoader::new_from_str(
        "ipv4 = \"10.144.0.5/24\"\ndhcp = false\n[flags]\ndisable_upnp = true\n");
    ASSERT_TRUE(loaded);
    auto ctx = global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()), clock);
    auto stun = std::make_shared<SlowStun>(clock, 1s, c.own_answers);
    ctx->replace_stun_info_collector(stun);
    auto peer = std::make_shared<SlowPeer>(clock, 1s, c.answer);
    auto blacklist = std::make_shared<PunchBlacklist>(clock);
    PunchConeHoleClient client(std::make_shared<testing::QuietPunchLink>(ctx, peer), blacklist);

    const auto start = clock.now();
    auto outcome = velmora::testing::run_coro(io, client.do_hole_punching(7),
                                              {.after_done = velmora::testing::AfterDone::Stop,
                                               .when_idle = velmora::testing::advance_when_idle(clock)});
    ASSERT_FALSE(outcome);
    if (!c.error.empty()) {
      EXPECT_NE(outcome.error().debug_text().find(c.error), std::string::npos) << outcome.error().debug_text();
    }
    ASSERT_TRUE(stun->asked_at.has_value());
    EXPECT_EQ(*stun->asked_at, start) << "the own address is looked up while the selection is out";
    EXPECT_EQ(clock.now() - start, velmora::async::Duration(1s)) << "one second for both lookups, not two";
    EXPECT_EQ(blacklist->contains(7), c.blacklisted);
    EXPECT_EQ(peer->cone_requests, 0);
    ctx->stop_collector_tasks();
  }
}

}  // namespace
}  // namespace tarnwick::udp_hole_punch
