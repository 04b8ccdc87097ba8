#pragma once
// The direct connector of one instance: a peer task manager whose launcher lists the peers that want a direct
// link (routed peers the P2P settings of both sides allow, less this node, the peers already directly connected
// and the blacklisted ones) and starts do_try_direct_connect for each. Passes run every 5 s and at once when the
// peer manager signals new lazy-P2P traffic demand.
//
// Ownership: the manager owns the shared DirectConnectorData and the task loop; destroying it aborts the loop and
// every per-peer task. Threads: the loop and the tasks run on the executor given to start().

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/connector/direct_connector.hpp"
#include "tarnwick/peers/peer_task.hpp"
#include "tarnwick/proto/messages.hpp"

namespace tarnwick::peers {
struct P2pDemandSignal;
}

namespace tarnwick::connector {

// What the candidate selection reads of the peer manager.
class DirectCandidateSource {
 public:
  virtual ~DirectCandidateSource() = default;
  virtual std::uint32_t my_peer_id() = 0;
  virtual bool has_directly_connected_conn(std::uint32_t peer_id) = 0;
  virtual boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() = 0;
  // False when the peer is directly connected; else true when traffic asked for the peer no more than 30 s
  // before `now`.
  virtual bool is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) = 0;
};

// Public servers are candidates like any peer; nothing in the node changes this.
bool direct_connect_to_public_servers();

// The decision for one route: whether the P2P settings of this node (`own`) and of the peer allow a direct link,
// with lazy P2P taking only peers that ask for one or that traffic asked for recently.
bool route_wants_direct_link(const ::api::instance::Route& route, const ::common::FlagsInConfig& own,
                             bool recently_demanded, bool connect_to_public_servers);

// The routed peers whose settings allow a direct link, in route order.
boost::asio::awaitable<std::vector<std::uint32_t>> collect_direct_connect_candidates(
    DirectCandidateSource& source, const global_ctx::GlobalCtx& global_ctx);

// The candidates less this node, the directly connected peers and the blacklisted ones (sweeping the blacklist).
boost::asio::awaitable<std::vector<std::uint32_t>> collect_peers_need_task(DirectConnectorData& data,
                                                                           DirectCandidateSource& source);

class DirectConnectLauncher final : public peers::PeerTaskLauncher<std::uint32_t, DirectConnectorData> {
 public:
  explicit DirectConnectLauncher(std::shared_ptr<DirectCandidateSource> source) : source_(std::move(source)) {}
  boost::asio::awaitable<std::vector<std::uint32_t>> collect_task_keys(std::shared_ptr<DirectConnectorData> data) override;
  // Spawns do_try_direct_connect on the calling task's executor.
  boost::asio::awaitable<peers::PeerTaskHandle> start_task(std::shared_ptr<DirectConnectorData> data,
                                                           std::uint32_t peer_id) override;
  boost::asio::awaitable<void> on_all_tasks_done(std::shared_ptr<DirectConnectorData>) override { co_return; }

 private:
  std::shared_ptr<DirectCandidateSource> source_;
};

class DirectConnectorManager {
 public:
  // `demand` may be null (then only the 5 s period starts a pass).
  DirectConnectorManager(std::shared_ptr<global_ctx::GlobalCtx> global_ctx, std::shared_ptr<DirectConnectorPeers> peers,
                         std::shared_ptr<DirectCandidateSource> source, std::shared_ptr<peers::P2pDemandSignal> demand);

  void start(const boost::asio::any_io_executor& executor) { tasks_.start(executor); }
  bool running() const { return tasks_.running(); }
  const std::shared_ptr<DirectConnectorData>& data() const { return data_; }

 private:
  std::shared_ptr<DirectConnectorData> data_;
  peers::PeerTaskManager<std::uint32_t, DirectConnectorData> tasks_;
};

}  // namespace tarnwick::connector
