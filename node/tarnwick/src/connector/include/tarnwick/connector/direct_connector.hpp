#pragma once
// The direct connector's per-peer task: ask the peer (DirectConnectorRpc get_ip_list) where it listens, then try
// its usable listeners one scheme at a time, every target of a listener concurrently, until the peer manager
// holds a direct connection. Between passes it backs off (1, 2, 2, 5, 5, 10, 30 s, then 60 s); a peer that
// serves no DirectConnectorRpc is blacklisted for an hour. At most kMaxTargetsPerPass targets are tried per pass.
//
// The loop that decides which peers get a task (every 5 s and on traffic demand) is the peer task manager's; this
// file gives it the task body and the candidate blacklist.

#include <map>
#include <memory>
#include <mutex>

#include "peer_rpc.svc.hpp"
#include "tarnwick/connector/direct_attempt.hpp"
#include "tarnwick/connector/direct_targets.hpp"

namespace tarnwick::connector {

// Peer id -> expiry on the clock; safe for concurrent use.
class PeerBlacklist {
 public:
  explicit PeerBlacklist(velmora::async::Clock& clock) : clock_(clock) {}
  void insert(std::uint32_t peer_id, velmora::async::Duration ttl = std::chrono::seconds(3600));
  bool contains(std::uint32_t peer_id);
  void sweep();

 private:
  velmora::async::Clock& clock_;
  std::mutex mutex_;
  std::map<std::uint32_t, velmora::async::MonoTime> entries_;
};

// What the direct connector needs of the instance beyond the peer link.
class DirectConnectorPeers : public DirectPeerLink {
 public:
  // The DirectConnectorRpc of `dst_peer_id` through the peer RPC (the generated client stub in the instance).
  virtual std::shared_ptr<::peer_rpc::DirectConnectorRpc> direct_connector_rpc(std::uint32_t dst_peer_id) = 0;
  // This node itself would answer at `addr` (one of its addresses, with a running listener of the class there).
  virtual bool is_own_address(const tunnel::SocketAddr& addr, bool udp) = 0;
};

struct DirectConnectorData {
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx;
  std::shared_ptr<DirectConnectorPeers> peers;
  std::shared_ptr<ListenerBlacklist> listener_blacklist;
  std::shared_ptr<PeerBlacklist> peer_blacklist;

  static std::shared_ptr<DirectConnectorData> create(std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                                     std::shared_ptr<DirectConnectorPeers> peers);
};

using DirectTaskResult = velmora::Result<void, common::Error>;

boost::asio::awaitable<DirectTaskResult> do_try_direct_connect(std::shared_ptr<DirectConnectorData> data,
                                                               std::uint32_t dst_peer_id);
boost::asio::awaitable<DirectTaskResult> do_try_direct_connect_internal(std::shared_ptr<DirectConnectorData> data,
                                                                        std::uint32_t dst_peer_id,
                                                                        ::peer_rpc::GetIpListResponse ip_list);

}  // namespace tarnwick::connector
