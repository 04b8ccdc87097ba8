#pragma once
// The tasks of a hosted network, started by the manager.

#include <memory>

#include "tarnwick/foreign_network/foreign_network_manager.hpp"

namespace tarnwick::foreign_network {

// Takes the entry's packets one by one until its channel closes.
boost::asio::awaitable<void> run_packet_loop(std::weak_ptr<ForeignNetworkEntry> entry,
                                             std::weak_ptr<ForeignNetworkManager> manager);
// Evicts the stale relay sessions at once and then every 30 s, for as long as the entry's task set lives.
boost::asio::awaitable<void> evict_relay_sessions(std::shared_ptr<peers::RelayPeerMap> relay, velmora::async::Clock& clock);
// The route record of a peer of the hosted network; none once the peer map is gone.
boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> route_peer_info_of(std::weak_ptr<peers::PeerMap> peer_map,
                                                                                 std::uint32_t peer_id);
// Keeps the entry's advertised avoid_relay_data in step with the node's.
boost::asio::awaitable<void> follow_relay_flag(std::weak_ptr<ForeignNetworkEntry> entry);
// Follows the entry context's events: membership, closing peers without connections, removal at the end.
boost::asio::awaitable<void> run_event_handler(global_ctx::EventReceiver events, std::weak_ptr<ForeignNetworkEntry> entry,
                                               ForeignNetworkManagerStatePtr state,
                                               std::weak_ptr<ForeignNetworkManager> manager);
// The public nodes of the own network that serve `network` too (their ids there), as every route of the own peer
// map names them, newest route first, duplicates kept; empty once the node's peer manager is gone.
boost::asio::awaitable<std::vector<std::uint32_t>> other_public_nodes(std::weak_ptr<ForeignNetworkManager> manager,
                                                                     const config::NetworkIdentity& network);
// Whether `peer_id` of the hosted network `network_name` is reached through another public node: the node's own
// route knows a public node that is `peer_id` there, or the hosted route's next hop towards it is not connected here.
boost::asio::awaitable<bool> peer_behind_other_node(std::weak_ptr<ForeignNetworkManager> manager,
                                                    std::weak_ptr<peers::PeerMap> peer_map, std::string network_name,
                                                    std::uint32_t peer_id);
// Tells the entry's route, once a second, when the public nodes that serve its network elsewhere change: they are
// peers of its route that no event of the entry announces.
boost::asio::awaitable<void> follow_other_public_nodes(std::weak_ptr<ForeignNetworkEntry> entry,
                                                       std::weak_ptr<ForeignNetworkManager> manager,
                                                       velmora::async::Clock& clock);
// A packet buffer of NIC kind holding `bytes` (a peer-manager header on) behind fresh head room.
tunnel::ZCPacket packet_of_inner(std::span<const std::uint8_t> bytes);
// The gateway of `dst` in `map` and a direct send to it; "peer map sengmsg no gateway for dst_peer_id: N" without.
boost::asio::awaitable<CommonResult<void>> send_through_gateway(peers::PeerMap& map, tunnel::ZCPacket packet,
                                                                std::uint32_t dst_peer_id);

}  // namespace tarnwick::foreign_network
