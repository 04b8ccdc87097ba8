// conversions.hpp names the protocol's `common` package from inside tarnwick::proto: it comes before anything that
// declares tarnwick::common.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/route/route_public_ipv6_candidates.hpp"

#include <mutex>
#include <shared_mutex>

#include "tarnwick/route/peer_ospf_route_service.hpp"

namespace tarnwick::peers {

std::vector<PublicIpv6ProviderCandidate> list_public_ipv6_provider_candidates(const PeerRouteServiceImpl& route) {
  const auto is_current = [&route](std::uint32_t peer_id) {
    return route.route_table.valid_next_hop(peer_id).has_value();
  };
  std::vector<PublicIpv6ProviderCandidate> out;
  std::shared_lock lock(route.synced_route_info.peer_infos_mutex);
  for (const auto& [peer_id, record] : route.synced_route_info.peer_infos) {
    if (auto candidate = next_route_record_converted(peer_id, record, route.my_peer_id, is_current)) {
      out.push_back(std::move(*candidate));
    }
  }
  return out;
}

}  // namespace tarnwick::peers
