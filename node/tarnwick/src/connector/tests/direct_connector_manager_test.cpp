// The direct connector's candidate selection (the P2P settings of both sides, lazy P2P demand, the node itself,
// directly connected and blacklisted peers) and its task loop on the manual clock: one task per candidate, a
// peer that became directly connected loses its task at the next pass, and a demand signal starts a pass at once.
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/direct_connector_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/io_context.hpp>

#include "connector_test_support.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;

::common::FlagsInConfig flags_of(bool lazy, bool need, bool disable) {
  ::common::FlagsInConfig f;
  f.set_lazy_p2p(lazy);
  f.set_need_p2p(need);
  f.set_disable_p2p(disable);
  return f;
}

struct PeerFlags {
  bool public_server = false, need = false, disable = false;
};

::api::instance::Route route_of(std::uint32_t id, std::optional<PeerFlags> peer) {
  ::api::instance::Route r;
  r.set_peer_id(id);
  if (peer) {
    r.mutable_feature_flag()->set_is_public_server(peer->public_server);
    r.mutable_feature_flag()->set_need_p2p(peer->need);
    r.mutable_feature_flag()->set_disable_p2p(peer->disable);
  }
  return r;
}

TEST(DirectConnectorCandidates, TheP2pSettingsOfBothSidesDecide) {
  struct Case {
    const char* what;
    bool lazy, need, disable;      // this node
    std::optional<PeerFlags> peer;  // none: the route carries no feature flags
    bool demanded, public_servers, want;
  };
  const Case cases[] = {
      {"no flags, plain node", false, false, false, std::nullopt, false, true, true},
      {"no flags, own disable", false, false, true, std::nullopt, false, true, false},
      {"no flags, own disable beats demand", false, false, true, std::nullopt, true, true, false},
      {"no flags, lazy without demand", true, false, false, std::nullopt, false, true, false},
      {"no flags, lazy with demand", true, false, false, std::nullopt, true, true, true},
      {"public server is a candidate", false, false, false, PeerFlags{true, false, false}, false, true, true},
      {"public server left out by the switch", false, false, false, PeerFlags{true, false, false}, false, false, false},
      {"own disable, peer needs", false, false, true, PeerFlags{false, true, false}, false, true, true},
      {"own disable, peer does not need", false, false, true, PeerFlags{}, false, true, false},
      {"peer disables", false, false, false, PeerFlags{false, false, true}, false, true, false},
      {"peer disables, own need", false, true, false, PeerFlags{false, false, true}, false, true, true},
      {"lazy, peer needs", true, false, false, PeerFlags{false, true, false}, false, true, true},
      {"lazy, peer demanded", true, false, false, PeerFlags{}, true, true, true},
      {"lazy, neither", true, false, false, PeerFlags{}, false, true, false},
      {"not lazy, peer with flags", false, false, false, PeerFlags{}, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_wants_direct_link(route_of(9, c.peer), flags_of(c.lazy, c.need, c.disable), c.demanded,
                                      c.public_servers),
              c.want)
        << c.what;
  }
  EXPECT_TRUE(direct_connect_to_public_servers());
}

class CountingPeerRpc final : public ::peer_rpc::DirectConnectorRpc {
 public:
  explicit CountingPeerRpc(std::map<std::uint32_t, int>& calls, std::uint32_t peer) : calls_(calls), peer_(peer) {}
  proto::RpcTask<::peer_rpc::GetIpListResponse> get_ip_list(proto::BaseController, ::peer_rpc::GetIpListRequest) override {
    ++calls_[peer_];
    ::peer_rpc::GetIpListResponse reply;
    reply.add_listeners()->set_url("ring://nowhere");  // no usable listener: the task waits for its next pass
    co_return reply;
  }
  proto::RpcTask<::common::Void> send_udp_hole_punch_packet(proto::BaseController,
                                                            ::peer_rpc::SendUdpHolePunchPacketRequest) override {
    co_return ::common::Void{};
  }

 private:
  std::map<std::uint32_t, int>& calls_;
  std::uint32_t peer_;
};

class FakeNode final : public DirectConnectorPeers, public DirectCandidateSource {
 public:
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr, bool) override {
    co_return velmora::err(CommonError(CommonError::NotFound{}));
  }
  bool has_live_connection_from(const std::string&) override { return false; }
  bool has_directly_connected_conn(std::uint32_t peer_id) override { return direct.count(peer_id) != 0; }
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel_with_hint(
      tunnel::TunnelPtr, std::optional<std::uint32_t>) override {
    co_return velmora::err(CommonError(CommonError::NotFound{}));
  }
  asio::awaitable<CommonResult<void>> close_peer_conn(std::uint32_t, common::Uuid) override { co_return CommonResult<void>{}; }
  std::shared_ptr<::peer_rpc::DirectConnectorRpc> direct_connector_rpc(std::uint32_t peer) override {
    return std::make_shared<CountingPeerRpc>(calls, peer);
  }
  bool is_own_address(const tunnel::SocketAddr&, bool) override { return false; }

  std::uint32_t my_peer_id() override { return 1; }
  asio::awaitable<std::vector<::api::instance::Route>> list_routes() override { co_return routes; }
  bool is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) override {
    auto it = demands.find(peer_id);
    return direct.count(peer_id) == 0 && it != demands.end() && now - it->second <= std::chrono::seconds(30);
  }

  std::vector<::api::instance::Route> routes;
  std::set<std::uint32_t> direct;
  std::map<std::uint32_t, velmora::async::MonoTime> demands;
  std::map<std::uint32_t, int> calls;
};

struct ManagerRig {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<global_ctx::GlobalCtx> ctx;
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::shared_ptr<peers::P2pDemandSignal> demand = std::make_shared<peers::P2pDemandSignal>();
  std::unique_ptr<DirectConnectorManager> manager;

  ManagerRig() {
    clock.attach(io);
    ctx = testing::make_ctx("default", clock);
    manager = std::make_unique<DirectConnectorManager>(ctx, node, node, demand);
  }
  ~ManagerRig() {
    manager.reset();
    io.restart();
    io.poll();
    clock.detach(io);
  }
  void raise_demand() {
    demand->version.fetch_add(1);
    demand->notify.notify_all();
  }
};

TEST(DirectConnectorManager, OneTaskPerCandidateUntilThePeerIsDirectlyConnected) {
  velmora::log::ScopedLogCapture logs;
  ManagerRig rig;
  // The node itself and a blacklisted peer are routed too.
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) rig.node->routes.push_back(route_of(id, std::nullopt));
  rig.manager->data()->peer_blacklist->insert(4);
  rig.manager->start(rig.io.get_executor());
  rig.clock.run_until_idle();
  EXPECT_TRUE(rig.manager->running());
  EXPECT_EQ(rig.node->calls, (std::map<std::uint32_t, int>{{2, 1}, {3, 1}}));
  // The tasks keep their own back-off: one more ask each after 1 s, without new tasks.
  rig.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.node->calls, (std::map<std::uint32_t, int>{{2, 2}, {3, 2}}));
  EXPECT_EQ(logs.count("launch hole punching task"), 2u);
  // Peer 2 got a direct link elsewhere: its task ends by itself after its next pass (silently) and no new one
  // starts. Peer 3 leaves the route list: the loop's pass at 5 s aborts its waiting task.
  rig.node->direct.insert(2);
  rig.node->routes.erase(rig.node->routes.begin() + 2);
  rig.clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(logs.count("hole punching task aborted"), 1u);
  EXPECT_EQ(logs.count("hole punching task failed"), 0u);
  const auto asked = rig.node->calls;
  rig.clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(rig.node->calls, asked);
  EXPECT_EQ(logs.count("launch hole punching task"), 2u);
  EXPECT_EQ(rig.node->calls.count(4), 0u);
  EXPECT_EQ(rig.node->calls.count(1), 0u);
}

TEST(DirectConnectorManager, LazyP2pWaitsForDemandAndTheSignalStartsAPassAtOnce) {
  ManagerRig rig;
  rig.ctx->set_flags(flags_of(true, false, false));
  rig.node->routes.push_back(route_of(2, PeerFlags{}));
  rig.node->routes.push_back(route_of(3, PeerFlags{false, true, false}));  // asks for P2P itself
  rig.manager->start(rig.io.get_executor());
  rig.clock.run_until_idle();
  EXPECT_EQ(rig.node->calls, (std::map<std::uint32_t, int>{{3, 1}}));
  // Traffic asks for peer 2: the signal ends the loop's 5 s wait at once.
  rig.clock.advance(std::chrono::milliseconds(1500));
  rig.node->demands[2] = rig.clock.now();
  rig.raise_demand();
  rig.clock.run_until_idle();
  EXPECT_EQ(rig.node->calls[2], 1);
  // A demand older than 30 s no longer makes a candidate: the task is dropped at the pass after that.
  rig.node->demands[2] = rig.clock.now() - std::chrono::seconds(31);
  rig.clock.advance(std::chrono::seconds(6));
  const int settled = rig.node->calls[2];
  rig.clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(rig.node->calls[2], settled);
}

}  // namespace
}  // namespace tarnwick::connector
