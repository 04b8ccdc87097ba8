#pragma once
// Pairs every route with the peer of the same id: public servers first, then by the route's IPv4 address; the
// route-list order breaks ties.

#include <vector>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::launcher {

std::vector<::api::instance::PeerRoutePair> build_peer_route_pairs(std::vector<::api::instance::Route> routes,
                                                                   std::vector<::api::instance::PeerInfo> peers);

}  // namespace tarnwick::launcher
