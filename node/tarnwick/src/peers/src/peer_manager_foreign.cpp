/*
 * Answers for a node that hosts no other networks: connections are refused, packets are handed
 * back unchanged, and lookups come back empty.
 */
#include "tarnwick/peers/peer_manager_foreign.hpp"

namespace tarnwick::peers {

std::optional<std::uint32_t> NoForeignNetworks::my_peer_id_in_network(const std::string&) { return std::nullopt; }

bool NoForeignNetworks::trusts_credential_key(const std::string&, std::span<const std::uint8_t>) { return false; }

boost::asio::awaitable<CommonResult<void>> NoForeignNetworks::add_peer_conn(PeerConnPtr conn, bool) {
  // A copy, because the error text still needs the name after conn is released; conn must not be
  // null.
  const std::string name = conn->get_network_identity().network_name;
  conn.reset();
  co_return velmora::err(CommonError::DynamicError{
      common::Error::from_text("hosting other networks is not available on this node: " + name)});
}

boost::asio::awaitable<std::optional<tunnel::ZCPacket>> NoForeignNetworks::handle_foreign_network_packet(
    tunnel::ZCPacket packet) {
  // Handing the packet back means not consumed: the receive path goes on with it past this step,
  // while nullopt would end its handling there.
  co_return std::optional<tunnel::ZCPacket>(std::move(packet));
}

std::vector<std::shared_ptr<PeerMap>> NoForeignNetworks::peer_maps_of_peer(std::uint32_t) { return {}; }

boost::asio::awaitable<api::instance::ListForeignNetworkResponse> NoForeignNetworks::list_foreign_networks(bool) {
  co_return api::instance::ListForeignNetworkResponse{};
}

boost::asio::awaitable<ForeignNetworkRouteInfoMap> NoForeignNetworks::list_route_infos(std::uint32_t) {
  co_return ForeignNetworkRouteInfoMap{};
}

}  // namespace tarnwick::peers
