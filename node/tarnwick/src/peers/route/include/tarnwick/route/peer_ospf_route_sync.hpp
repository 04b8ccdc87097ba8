#pragma once
// Route synchronisation with direct neighbours: the session manager (sessions, the initiator choice, the sync-now
// broadcast), the session task that pushes to a neighbour what it lacks, and the responder of OspfRouteRpc that
// merges what a neighbour pushes.
//
// Who a request comes from is the RPC's authenticated sender (the packet header, checked by the RPC server against
// the request): a request naming another sender, or from a peer that is not directly connected, is refused with
// Stopped and changes nothing. Malformed requests (a bitmap shorter than n*n bits, more than 65,536 peer ids, more
// than 1,048,576 links, raw bytes that do not decode) are refused the same way before anything is applied.

#include <memory>
#include <optional>
#include <string>

#include "peer_rpc.svc.hpp"
#include "tarnwick/route/peer_ospf_route_service.hpp"
#include "tarnwick/route/peer_ospf_route_session.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "velmora/async/broadcast.hpp"

namespace tarnwick::peers {

struct SyncNow {};

class RouteSessionManager {
 public:
  RouteSessionManager(std::weak_ptr<PeerRouteServiceImpl> service_impl, std::weak_ptr<rpc::PeerRpcManager> peer_rpc);

  // The neighbour's session, created and its task started as needed; Stopped when the route state is gone.
  velmora::Result<std::shared_ptr<SyncRouteSession>, peer_rpc::SyncRouteInfoError> get_or_start_session(
      std::uint32_t peer_id);
  void remove_session(std::uint32_t peer_id);
  // Wakes every session task and the maintenance loop.
  void sync_now(std::string_view reason);
  velmora::async::BroadcastReceiver<SyncNow> subscribe() const { return sync_now_broadcast_.subscribe(); }
  // Removes sessions of peers that left, picks the initiator target, keeps a session with every neighbour that is
  // no credential peer and drops the other idle sessions; for ever.
  boost::asio::awaitable<void> run_session_maintenance(std::shared_ptr<PeerRouteServiceImpl> service);
  // One maintenance cycle after the wait (for tests).
  boost::asio::awaitable<void> maintenance_cycle(PeerRouteServiceImpl& service);

  // The responder's work for one request.
  boost::asio::awaitable<peer_rpc::SyncRouteInfoResponse> sync_route_info(proto::BaseController controller,
                                                                          peer_rpc::SyncRouteInfoRequest request);
  // "my_peer_id: 1\n    session: 2, session_dst_peer: 2, ..." or Err(Stopped).
  std::string dump_sessions() const;
  std::string debug() const { return "RouteSessionManager { dump_sessions: " + dump_sessions() + " }"; }

  const std::weak_ptr<PeerRouteServiceImpl>& service_impl() const { return service_impl_; }
  const std::weak_ptr<rpc::PeerRpcManager>& peer_rpc() const { return peer_rpc_; }

 private:
  std::weak_ptr<PeerRouteServiceImpl> service_impl_;
  std::weak_ptr<rpc::PeerRpcManager> peer_rpc_;
  velmora::async::BroadcastSender<SyncNow> sync_now_broadcast_;
  std::shared_ptr<std::optional<std::uint32_t>> initiator_target_ = std::make_shared<std::optional<std::uint32_t>>();
};

// What a pass of the session task did: sent and answered, sent and failed (no answer, or an error answered),
// nothing to send, or our id is another node's.
enum class SyncPass { Sent, Failed, Idle, DuplicatePeerId };

// One pass towards `dst_peer_id` (for the session task and tests).
boost::asio::awaitable<SyncPass> run_sync_pass(PeerRouteServiceImpl& service, rpc::PeerRpcManager& peer_rpc,
                                               std::uint32_t dst_peer_id, bool periodic_resync_due);
// The session task: a pass that was answered is followed by a 50 ms pause, failed passes by a back-off growing from
// 50 ms to 5000 ms; woken by sync-now when idle; purging saved versions once a minute.
boost::asio::awaitable<void> session_task(std::weak_ptr<rpc::PeerRpcManager> peer_rpc,
                                          std::weak_ptr<PeerRouteServiceImpl> service, std::uint32_t dst_peer_id,
                                          velmora::async::BroadcastReceiver<SyncNow> sync_now);

// The OspfRouteRpc service object registered for the route.
class OspfRouteResponder final : public peer_rpc::OspfRouteRpc {
 public:
  explicit OspfRouteResponder(RouteSessionManager manager) : manager_(std::move(manager)) {}
  proto::RpcTask<peer_rpc::SyncRouteInfoResponse> sync_route_info(proto::BaseController controller,
                                                                  peer_rpc::SyncRouteInfoRequest request) override;

 private:
  RouteSessionManager manager_;
};

}  // namespace tarnwick::peers
