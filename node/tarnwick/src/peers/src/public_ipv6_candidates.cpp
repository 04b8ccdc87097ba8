// conversions.hpp names the protocol's `common` package from inside tarnwick::proto: it comes before anything that
// declares tarnwick::common.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/peers/public_ipv6_candidates.hpp"

namespace tarnwick::peers {

std::optional<PublicIpv6ProviderCandidate> next_route_record_converted(
    std::uint32_t peer_id, const peer_rpc::RoutePeerInfo& record, std::uint32_t my_peer_id,
    const std::function<bool(std::uint32_t)>& is_current_peer) {
  PublicIpv6ProviderCandidate out;
  out.peer_id = peer_id;
  if (record.has_ipv6_public_addr_prefix()) {
    const auto& prefix = record.ipv6_public_addr_prefix();
    if (prefix.network_length() > 128) return std::nullopt;
    auto inet = proto::to_inet(prefix);
    if (!inet) return std::nullopt;
    out.provider_prefix = inet->network();
  }
  if (record.has_ipv6_public_addr_lease()) {
    const auto& lease = record.ipv6_public_addr_lease();
    if (lease.network_length() > 128) return std::nullopt;
    auto inet = proto::to_inet(lease);
    if (!inet) return std::nullopt;
    out.lease = *inet;
  }
  if (record.has_inst_id()) out.inst_id = proto::to_uuid(record.inst_id());
  out.is_provider = record.has_feature_flag() && record.feature_flag().ipv6_public_addr_provider();
  out.is_current = peer_id == my_peer_id || (is_current_peer && is_current_peer(peer_id));
  return out;
}

std::optional<PublicIpv6ProviderCandidate> choose_public_ipv6_provider(
    const std::vector<PublicIpv6ProviderCandidate>& candidates) {
  const PublicIpv6ProviderCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (!c.is_provider || !c.is_current || !c.inst_id || !c.provider_prefix) continue;
    if (best == nullptr || *c.inst_id < *best->inst_id) best = &c;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace tarnwick::peers
