#pragma once
// What hole punching needs of the instance's peer manager: its context and peer id, the hand-over of punched
// tunnels (a listener's as server connections, a client's as client connections expecting the punched peer), the
// route list and the peer map for the candidates, and the peers' UdpHolePunchRpc through the peer RPC.
//
// The peer manager's kind holds it weakly: once it is gone every call fails or answers "nothing".

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer_rpc.svc.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/udp_hole_punch/socket_array.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"

namespace tarnwick::peers {
class PeerManager;
}

namespace tarnwick::udp_hole_punch {

class PunchPeerLink {
 public:
  virtual ~PunchPeerLink() = default;
  virtual std::shared_ptr<global_ctx::GlobalCtx> global_ctx() = 0;
  virtual std::uint32_t my_peer_id() = 0;
  virtual boost::asio::awaitable<Outcome<void>> add_tunnel_as_server(tunnel::TunnelPtr tunnel) = 0;
  virtual boost::asio::awaitable<Outcome<void>> add_client_tunnel(tunnel::TunnelPtr tunnel,
                                                                  std::uint32_t dst_peer_id) = 0;
  virtual boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() = 0;
  // A value that changes whenever a route record changes (none: not known, the routes must be read).
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> routes_stamp() { co_return std::nullopt; }
  // Notified (notify_all) whenever routes_stamp moves; none: the stamp must be read again to see a change.
  virtual std::shared_ptr<velmora::async::Notifier> routes_changes() { return nullptr; }
  // The peer map holds a connection to the peer.
  virtual bool has_peer(std::uint32_t peer_id) = 0;
  // No direct connection, and traffic asked for the peer at most 30 s before `now` (or after it).
  virtual bool is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) = 0;
  virtual std::shared_ptr<::peer_rpc::UdpHolePunchRpc> udp_hole_punch_rpc(std::uint32_t dst_peer_id) = 0;
  virtual std::shared_ptr<::peer_rpc::TcpHolePunchRpc> tcp_hole_punch_rpc(std::uint32_t) { return nullptr; }
};

class PeerManagerPunchLink final : public PunchPeerLink {
 public:
  explicit PeerManagerPunchLink(std::weak_ptr<peers::PeerManager> peer_manager);
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx() override { return global_ctx_; }
  std::uint32_t my_peer_id() override;
  boost::asio::awaitable<Outcome<void>> add_tunnel_as_server(tunnel::TunnelPtr tunnel) override;
  boost::asio::awaitable<Outcome<void>> add_client_tunnel(tunnel::TunnelPtr tunnel, std::uint32_t dst_peer_id) override;
  boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> routes_stamp() override;
  std::shared_ptr<velmora::async::Notifier> routes_changes() override;
  bool has_peer(std::uint32_t peer_id) override;
  bool is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) override;
  std::shared_ptr<::peer_rpc::UdpHolePunchRpc> udp_hole_punch_rpc(std::uint32_t dst_peer_id) override;
  std::shared_ptr<::peer_rpc::TcpHolePunchRpc> tcp_hole_punch_rpc(std::uint32_t dst_peer_id) override;

 private:
  std::weak_ptr<peers::PeerManager> peer_manager_;
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
};

}  // namespace tarnwick::udp_hole_punch
