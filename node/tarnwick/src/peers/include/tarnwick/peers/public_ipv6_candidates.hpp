#pragma once
// What the route knows about each peer's public-IPv6 role, in the compact form the public-IPv6 code chooses its
// address provider from: the announced prefix (masked to its length), the announced lease, the instance id as 16
// bytes, the provider bit of the feature flags, and whether the peer's record is current.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "peer_rpc.pb.h"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::peers {

struct PublicIpv6ProviderCandidate {
  std::uint32_t peer_id = 0;
  std::optional<velmora::net::Ipv6Network> provider_prefix;
  std::optional<velmora::net::Ipv6Inet> lease;
  std::optional<std::array<std::uint8_t, 16>> inst_id;
  bool is_provider = false;
  bool is_current = false;

  bool operator==(const PublicIpv6ProviderCandidate&) const = default;
};

// One record. `is_current_peer` answers for peers other than `my_peer_id` (the own record is always current). A
// prefix or lease whose network length is over 128 is not converted: the record gives none.
std::optional<PublicIpv6ProviderCandidate> next_route_record_converted(
    std::uint32_t peer_id, const peer_rpc::RoutePeerInfo& record, std::uint32_t my_peer_id,
    const std::function<bool(std::uint32_t)>& is_current_peer);

// The candidate the public-IPv6 code takes: among the current providers with an instance id and a prefix, the one
// whose instance id is smallest byte by byte.
std::optional<PublicIpv6ProviderCandidate> choose_public_ipv6_provider(
    const std::vector<PublicIpv6ProviderCandidate>& candidates);

}  // namespace tarnwick::peers
