/*
 * Lets tests run several peer centers against one another and decide which routes, latencies and
 * lost packets they see. A packet leaves through its sender's Transport, goes into the receiver's
 * inbox in the shared Network and comes out of that member's Transport. Mesh ties the parts
 * together: add the members, set routes and latencies in their Access, call start_all, then move
 * time with advance. Tests may change Access and Network between advances, and the running jobs
 * meet the new values.
 */
#pragma once
// Members of one network in process: each has its global context, a PeerRpcManager (ring tunnels inside) over a
// transport that hands packets to the other members' managers, and a peer access whose routes and direct peers
// the test sets. Time is a ManualClock attached to the one io_context.

#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/peer_center/peer_center.hpp"
#include "tarnwick/peer_center/service.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peer_center::testing {

struct Network {
  std::map<std::uint32_t, velmora::async::UnboundedSender<tunnel::ZCPacket>> inboxes;
  std::set<std::uint32_t> unreachable;  // packets to these are lost
  std::set<std::uint32_t> muted;        // packets from these are lost
};

class Transport final : public rpc::PeerRpcTransport {
 public:
  Transport(std::uint32_t id, std::shared_ptr<Network> net) : id_(id), net_(std::move(net)) {
    auto [tx, rx] = velmora::async::unbounded_channel<tunnel::ZCPacket>();
    net_->inboxes.insert_or_assign(id, std::move(tx));
    inbox_ = std::make_unique<velmora::async::Receiver<tunnel::ZCPacket>>(std::move(rx));
  }
  std::uint32_t my_peer_id() const override { return id_; }
  boost::asio::awaitable<velmora::Result<void, common::CommonError>> send(tunnel::ZCPacket packet,
                                                                         std::uint32_t dst) override {
    auto it = net_->inboxes.find(dst);
    // Both sets are looked up at each send, so a test can cut and restore a member while it runs.
    // They work one way: with 2 muted, packets to 2 still arrive. The sender gets an error in all
    // three cases.
    if (it == net_->inboxes.end() || net_->unreachable.contains(dst) || net_->muted.contains(id_)) {
      co_return velmora::err(common::CommonError(common::CommonError::PeerNoConnectionError{dst}));
    }
    (void)it->second.send(std::move(packet));
    co_return velmora::Result<void, common::CommonError>{};
  }
  boost::asio::awaitable<velmora::Result<tunnel::ZCPacket, common::CommonError>> recv() override {
    auto p = co_await inbox_->recv();
    if (!p) co_return velmora::err(common::CommonError(common::CommonError::Unknown{}));
    co_return std::move(p).value();
  }

 private:
  std::uint32_t id_;
  std::shared_ptr<Network> net_;
  std::unique_ptr<velmora::async::Receiver<tunnel::ZCPacket>> inbox_;
};

class Access final : public PeerCenterPeerAccess {
 public:
  std::uint32_t id = 0;
  global_ctx::GlobalCtxPtr ctx;
  // Weak because Member holds the owner: resetting this field makes the manager look gone to the
  // center while it still lives.
  std::weak_ptr<rpc::PeerRpcManager> rpc;
  std::vector<api::instance::Route> routes;
  std::map<std::uint32_t, std::vector<std::uint64_t>> direct;  // peer -> latency_us of each connection
  int direct_calls = 0;

  boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> list_direct_peers() override {
    ++direct_calls;
    peer_rpc::PeerInfoForGlobalMap out;
    for (const auto& [peer, latencies] : direct) {
      std::vector<api::instance::PeerConnInfo> conns;
      // Each latency becomes a connection of its own, in microseconds; a single 3000 ends up as 3
      // ms in the report.
      for (auto us : latencies) conns.emplace_back().mutable_stats()->set_latency_us(us);
      add_direct_peer(out, peer, conns);
    }
    co_return out;
  }
  std::uint32_t my_peer_id() const override { return id; }
  global_ctx::GlobalCtxPtr global_ctx() const override { return ctx; }
  std::weak_ptr<rpc::PeerRpcManager> rpc_manager() const override { return rpc; }
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override { co_return routes; }
};

inline api::instance::Route route_to(std::uint32_t peer_id, std::optional<bool> public_server = std::nullopt) {
  api::instance::Route r;
  r.set_peer_id(peer_id);
  // Left out, the flag stays absent rather than false; center_of_routes treats both as not public.
  if (public_server) r.mutable_feature_flag()->set_is_public_server(*public_server);
  return r;
}

// Counts the calls a center gets, in front of its real handler.
class CountingCenter final : public peer_rpc::PeerCenterRpc {
 public:
  struct Call {
    velmora::async::MonoTime at;
    std::uint32_t sender;
    std::uint64_t digest;  // of a GetGlobalPeerMap request
  };
  CountingCenter(PeerCenterServer server, velmora::async::Clock& clock) : inner_(std::move(server)), clock_(clock) {}
  proto::RpcTask<peer_rpc::ReportPeersResponse> report_peers(proto::BaseController c,
                                                            peer_rpc::ReportPeersRequest r) override {
    // Recorded before the inner handler runs, so refused reports count too. A missing sender id
    // shows as 0, the same as a member with id 0.
    reports.push_back({clock_.now(), c.from_peer_id.value_or(0), 0});
    return inner_.report_peers(std::move(c), std::move(r));
  }
  proto::RpcTask<peer_rpc::GetGlobalPeerMapResponse> get_global_peer_map(proto::BaseController c,
                                                                        peer_rpc::GetGlobalPeerMapRequest r) override {
    fetches.push_back({clock_.now(), c.from_peer_id.value_or(0), r.digest()});
    return inner_.get_global_peer_map(std::move(c), std::move(r));
  }
  std::vector<Call> reports, fetches;

 private:
  PeerCenterRpcHandler inner_;
  velmora::async::Clock& clock_;
};

// The fields are destroyed in reverse order, so the center goes before the RPC manager it uses.
struct Member {
  std::shared_ptr<Access> access = std::make_shared<Access>();
  std::shared_ptr<rpc::PeerRpcManager> rpc;
  std::unique_ptr<PeerCenterInstance> center;
};

class Mesh {
 public:
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<Network> net = std::make_shared<Network>();
  std::map<std::uint32_t, Member> members;

  Mesh() { clock.attach(io); }
  ~Mesh() {
    members.clear();
    // A stopped io_context runs nothing until it is restarted. The poll then runs handlers left
    // ready by the members' end while clock and network still exist.
    io.restart();
    io.poll();
    clock.detach(io);
  }

  // A member that knows routes to all the others given.
  Member& add(std::uint32_t id, const std::string& network = "net") {
    auto config = config::TomlConfigLoader::new_from_str("").value();
    config->set_network_identity(config::NetworkIdentity::make(network, "secret"));
    Member& m = members[id];
    m.access->id = id;
    m.access->ctx = global_ctx::GlobalCtx::create(config, clock);
    m.rpc = std::make_shared<rpc::PeerRpcManager>(std::make_shared<Transport>(id, net), io.get_executor(), clock);
    m.rpc->run();
    m.access->rpc = m.rpc;
    m.center = std::make_unique<PeerCenterInstance>(m.access);
    return m;
  }
  void connect_all_routes() {
    // Replaces every route list by the members present now, so call it again after a later add.
    // With ids 30, 10 and 20, all choose 10 as center.
    for (auto& [id, m] : members) {
      m.access->routes.clear();
      for (auto& [other, o] : members)
        if (other != id) m.access->routes.push_back(route_to(other));
    }
  }
  // Starts every member's peer center in id order; the centers in `counted` get a counting front at once.
  void start_all(const std::set<std::uint32_t>& counted = {}) {
    for (auto& [id, m] : members) {
      auto started = velmora::testing::run_coro(io, m.center->init(), {.after_done = velmora::testing::AfterDone::Stop});
      if (!started) throw std::runtime_error("peer center did not start");
      // The front goes in before the io_context runs on, so a first report at second 0 is already
      // counted.
      if (counted.contains(id)) counters[id] = count_calls_at(id);
    }
  }
  std::map<std::uint32_t, std::shared_ptr<CountingCenter>> counters;
  // Puts a counting front before the real handler of `id`'s center.
  std::shared_ptr<CountingCenter> count_calls_at(std::uint32_t id) {
    auto& m = members.at(id);
    // Copies of a server share their state, so the map behind the front can still be read through
    // the member's own center.
    auto counting = std::make_shared<CountingCenter>(*m.center->server(), clock);
    // Registering under the same domain name replaces the real handler for new calls.
    m.rpc->server().registry()->register_service(std::make_shared<peer_rpc::PeerCenterRpcServer>(counting),
                                                 "net");
    return counting;
  }
  // The attached io_context runs along, so jobs due meanwhile run at their own times: one advance
  // of 125 s yields reports at 0, 60 and 120 s.
  void advance(velmora::async::Duration d) { clock.advance(d); }
};

}  // namespace tarnwick::peer_center::testing
