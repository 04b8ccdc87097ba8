#pragma once
// The seam between the peer manager and the hosting of other networks on a public node.
//
// ForeignNetworkService is what the manager asks of the hosted-networks side: the own peer id inside a hosted
// network (for the server handshake), whether a hosted network trusts a credential key (the accept path's trust
// of a foreign peer in private mode), the admission of another network's connection, the receive branch of
// ForeignNetworkPacket (type 10), the peer maps a peer is a member of (to close one of its connections), and the
// listings of the management services and of the route.
//
// NoForeignNetworks is the kind a node has until hosting is built: it hosts nothing, refuses every connection of
// another network with "hosting other networks is not available on this node: <name>", hands every type-10
// packet back (the receive task forwards it like any other packet) and lists nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/peers/peer_conn.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/proto/messages.hpp"

namespace tarnwick::peers {

class ForeignNetworkService {
 public:
  virtual ~ForeignNetworkService() = default;
  // The own peer id inside the hosted network `network_name`, none when it is not hosted.
  virtual std::optional<std::uint32_t> my_peer_id_in_network(const std::string& network_name) = 0;
  // Whether the hosted network `network_name` holds `pubkey` as an unexpired credential key (false when the
  // network is not hosted).
  virtual bool trusts_credential_key(const std::string& network_name, std::span<const std::uint8_t> pubkey) = 0;
  // Admission of a handshaken connection of another network (takes the connection; refusals release it).
  virtual boost::asio::awaitable<CommonResult<void>> add_peer_conn(PeerConnPtr conn, bool trusted) = 0;
  // The receive branch for a type-10 packet: none when consumed, else the packet handed back.
  virtual boost::asio::awaitable<std::optional<tunnel::ZCPacket>> handle_foreign_network_packet(
      tunnel::ZCPacket packet) = 0;
  // The peer maps of the hosted networks `peer_id` is recorded under, in the order of their names.
  virtual std::vector<std::shared_ptr<PeerMap>> peer_maps_of_peer(std::uint32_t peer_id) = 0;
  virtual boost::asio::awaitable<api::instance::ListForeignNetworkResponse> list_foreign_networks(
      bool include_trusted_keys) = 0;
  // The hosted networks as the own route advertises them (serving peer `my_peer_id`).
  virtual boost::asio::awaitable<ForeignNetworkRouteInfoMap> list_route_infos(std::uint32_t my_peer_id) = 0;
};
using ForeignNetworkServicePtr = std::shared_ptr<ForeignNetworkService>;

class NoForeignNetworks final : public ForeignNetworkService {
 public:
  std::optional<std::uint32_t> my_peer_id_in_network(const std::string& network_name) override;
  bool trusts_credential_key(const std::string& network_name, std::span<const std::uint8_t> pubkey) override;
  boost::asio::awaitable<CommonResult<void>> add_peer_conn(PeerConnPtr conn, bool trusted) override;
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> handle_foreign_network_packet(
      tunnel::ZCPacket packet) override;
  std::vector<std::shared_ptr<PeerMap>> peer_maps_of_peer(std::uint32_t peer_id) override;
  boost::asio::awaitable<api::instance::ListForeignNetworkResponse> list_foreign_networks(
      bool include_trusted_keys) override;
  boost::asio::awaitable<ForeignNetworkRouteInfoMap> list_route_infos(std::uint32_t my_peer_id) override;
};

}  // namespace tarnwick::peers
