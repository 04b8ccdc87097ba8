#pragma once
// The small objects that connect the peer manager to its neighbours.
//
// PeerManagerRpcTransport: the packet transport under the manager's PeerRpcManager. A request leaves through the
// node's own receive pipeline (sent to itself), which forwards it towards the destination by a direct
// connection, the foreign-network client or a next hop, so a peer reachable only through others still gets it.
// The network cipher is applied unless secure mode protects packets or the destination is outside the own
// network (a public node of another network, or a peer neither the route nor the peer map knows).
// Received RPC packets go from the RPC filter straight to the RPC server's and client's receive steps; the bounded
// channel this transport reads carries them only while those steps are gone.
//
// NullCipher: the cipher when packet encryption is switched off: leaves packets as they are and refuses to
// "decrypt" a packet marked encrypted.
//
// make_instance_id_lookup: peer id -> instance id text through the route (none for no route, no record, no or
// nil id). make_foreign_network_owner_lookup: the peers of the own network that host a network, over every
// installed route.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/peers/traffic_recorder.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/semaphore.hpp"

namespace tarnwick::peers {

class PeerManagerRpcTransport final : public rpc::PeerRpcTransport {
 public:
  PeerManagerRpcTransport(std::weak_ptr<PeerMap> peers, std::shared_ptr<const tunnel::Encryptor> encryptor,
                          velmora::async::Receiver<tunnel::ZCPacket> packets, std::uint32_t my_peer_id,
                          bool secure_mode);

  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  boost::asio::awaitable<CommonResult<void>> send(tunnel::ZCPacket packet, std::uint32_t dst_peer_id) override;
  boost::asio::awaitable<CommonResult<tunnel::ZCPacket>> recv() override;
  // Every packet goes to the node's own receive channel (or a task that waits for its room), never to a socket.
  bool send_never_waits() const override { return true; }

 private:
  std::weak_ptr<PeerMap> peers_;
  std::shared_ptr<const tunnel::Encryptor> encryptor_;
  velmora::async::Mutex recv_mutex_;  // serves recv callers in turn
  velmora::async::Receiver<tunnel::ZCPacket> packets_;
  const std::uint32_t my_peer_id_;
  const bool secure_mode_;
};

class NullCipher final : public tunnel::Encryptor {
 public:
  tunnel::EncryptResult decrypt(tunnel::ZCPacket& packet) const override;
  tunnel::EncryptResult encrypt(tunnel::ZCPacket& packet) const override;
  tunnel::EncryptResult encrypt_with_nonce(tunnel::ZCPacket& packet,
                                           std::optional<std::span<const std::uint8_t>> nonce) const override;
};

// `route` may be null (no routing algorithm).
InstanceIdResolver make_instance_id_lookup(std::shared_ptr<RouteProvider> route);

using ForeignNetworkOwnerLookup =
    std::function<boost::asio::awaitable<std::vector<std::uint32_t>>(const config::NetworkIdentity& identity)>;
ForeignNetworkOwnerLookup make_foreign_network_owner_lookup(std::weak_ptr<PeerMap> peers);

}  // namespace tarnwick::peers
