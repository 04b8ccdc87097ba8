#pragma once
// The direct connector's view of an instance's peer manager: the handshake over a tunnel it opened (registered as
// a direct connection, with the expected peer id), the connection table, the route list, lazy-P2P demand, the
// peers' DirectConnectorRpc through the peer RPC, closing a connection that reached the wrong peer, and the self
// test of a target address (the global context's should_deny_proxy).
//
// Holds the peer manager weakly: once it is gone every call fails or answers "nothing".

#include <memory>

#include "tarnwick/connector/direct_connector_manager.hpp"

namespace tarnwick::peers {
class PeerManager;
}

namespace tarnwick::connector {

class PeerManagerDirectPeers final : public DirectConnectorPeers, public DirectCandidateSource {
 public:
  explicit PeerManagerDirectPeers(std::weak_ptr<peers::PeerManager> peer_manager)
      : peer_manager_(std::move(peer_manager)) {}

  boost::asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool is_directly_connected) override;
  bool has_live_connection_from(const std::string& url_text) override;
  bool has_directly_connected_conn(std::uint32_t peer_id) override;
  boost::asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>>
  add_client_tunnel_with_hint(tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> peer_id_hint) override;
  // The own peer map first, then the foreign-network client's, then the maps of the hosted networks the peer is a
  // member of; NotFound when none holds the connection.
  boost::asio::awaitable<CommonResult<void>> close_peer_conn(std::uint32_t peer_id, common::Uuid conn_id) override;
  std::shared_ptr<::peer_rpc::DirectConnectorRpc> direct_connector_rpc(std::uint32_t dst_peer_id) override;
  bool is_own_address(const tunnel::SocketAddr& addr, bool udp) override;

  std::uint32_t my_peer_id() override;
  boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() override;
  bool is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) override;

 private:
  std::weak_ptr<peers::PeerManager> peer_manager_;
};

}  // namespace tarnwick::connector
