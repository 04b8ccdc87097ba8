#include "tarnwick/peers/peer_manager_rpc_transport.hpp"

#include "context_error.hpp"
#include "tarnwick/peers/handshake_messages.hpp"

namespace tarnwick::peers {

PeerManagerRpcTransport::PeerManagerRpcTransport(std::weak_ptr<PeerMap> peers,
                                                 std::shared_ptr<const tunnel::Encryptor> encryptor,
                                                 velmora::async::Receiver<tunnel::ZCPacket> packets,
                                                 std::uint32_t my_peer_id, bool secure_mode)
    : peers_(std::move(peers)), encryptor_(std::move(encryptor)), packets_(std::move(packets)),
      my_peer_id_(my_peer_id), secure_mode_(secure_mode) {}

boost::asio::awaitable<CommonResult<void>> PeerManagerRpcTransport::send(tunnel::ZCPacket packet,
                                                                        std::uint32_t dst_peer_id) {
  auto peers = peers_.lock();
  if (!peers) co_return velmora::err(CommonError::Unknown{});
  bool outside = false;
  const PublicServerMark mark = co_await peers->get_route_public_server_mark(dst_peer_id);
  if (mark == PublicServerMark::PublicServer || mark == PublicServerMark::NotPublicServer) {
    outside = mark == PublicServerMark::PublicServer;
  } else {
    outside = !(dst_peer_id == my_peer_id_ || peers->get_peer(dst_peer_id) != nullptr);
  }
  if (!outside && !secure_mode_) {
    auto encrypted = encryptor_->encrypt(packet);
    if (!encrypted) {
      co_return velmora::err(context_error(tunnel::display(encrypted.error()), "encrypt failed"));
    }
  }
  co_return co_await peers->send_msg_directly(std::move(packet), my_peer_id_);
}

boost::asio::awaitable<CommonResult<tunnel::ZCPacket>> PeerManagerRpcTransport::recv() {
  auto guard = co_await recv_mutex_.lock();
  auto packet = co_await packets_.recv();
  if (!packet) co_return velmora::err(CommonError::Unknown{});
  co_return std::move(packet).value();
}

tunnel::EncryptResult NullCipher::decrypt(tunnel::ZCPacket& packet) const {
  auto header = packet.peer_manager_header();
  if (header && (header->flags & tunnel::FLAG_ENCRYPTED) != 0) {
    return velmora::err(tunnel::EncryptionError{tunnel::EncryptionErrorKind::DecryptionFailed, 0, {}});
  }
  return {};
}
tunnel::EncryptResult NullCipher::encrypt(tunnel::ZCPacket&) const { return {}; }
tunnel::EncryptResult NullCipher::encrypt_with_nonce(tunnel::ZCPacket&,
                                                     std::optional<std::span<const std::uint8_t>>) const {
  return {};
}

InstanceIdResolver make_instance_id_lookup(std::shared_ptr<RouteProvider> route) {
  PeerInfoLookup lookup;
  if (route) {
    lookup = [route](std::uint32_t peer_id) -> boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> {
      co_return co_await route->get_peer_info(peer_id);
    };
  }
  return route_instance_id_resolver(std::move(lookup));
}

ForeignNetworkOwnerLookup make_foreign_network_owner_lookup(std::weak_ptr<PeerMap> peers) {
  return [peers](const config::NetworkIdentity& identity) -> boost::asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> out;
    auto map = peers.lock();
    if (!map) co_return out;
    for (const auto& route : map->routes_snapshot()) {
      auto network_route = std::dynamic_pointer_cast<NetworkRoute>(route);
      if (!network_route) continue;
      auto owners = co_await network_route->list_foreign_network_owners(identity);
      out.insert(out.end(), owners.begin(), owners.end());
    }
    co_return out;
  };
}

}  // namespace tarnwick::peers
