#pragma once
// The public-IPv6 provider candidates read from the route's own tables: the record conversion and the choice are the
// peer layer's (tarnwick/peers/public_ipv6_candidates.hpp); only this walk needs the route's state.

#include <vector>

#include "tarnwick/peers/public_ipv6_candidates.hpp"

namespace tarnwick::peers {

class PeerRouteServiceImpl;

// Every record of the route's table, in the table's order. A peer's record is current while the route reaches
// the peer (it has a next hop towards it in the least-hop table).
std::vector<PublicIpv6ProviderCandidate> list_public_ipv6_provider_candidates(const PeerRouteServiceImpl& route);

}  // namespace tarnwick::peers
