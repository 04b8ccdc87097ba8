// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/peers/public_ipv6.hpp"

#include <algorithm>
#include <iterator>

namespace tarnwick::peers {

namespace {

using velmora::net::Ipv6Addr;
using velmora::net::Ipv6Inet;

constexpr std::string_view kClientSyncReason = "sync_public_ipv6_client_state";

std::vector<velmora::net::Ipv6Network> networks_of(const std::vector<Ipv6Inet>& inets) {
  std::vector<velmora::net::Ipv6Network> out;
  out.reserve(inets.size());
  for (const auto& i : inets) out.push_back(i.network());
  return out;
}

// The end of a granted lease: the reply's time, or the lease life from now when it has none (or one at the
// smallest time, which is what an unreadable one saturates to).
WallClock lease_end(const ::peer_rpc::Ipv6PublicAddrLeaseReply& reply, WallClock now) {
  if (!reply.has_valid_until()) return now + kPublicIpv6LeaseLife;
  const WallClock end = proto::to_time_point(reply.valid_until());
  return end == WallClock::min() ? now + kPublicIpv6LeaseLife : end;
}

}  // namespace

bool is_lease_inside_provider_prefix(const Ipv6Inet& lease, const PublicIpv6Provider& provider) {
  if (lease.prefix_len != 128 || provider.prefix.prefix_len > 128) return false;
  const auto network = provider.prefix.network();
  if (!network.contains(lease.address)) return false;
  return provider.prefix.prefix_len == 128 || lease.address != network.address();
}

std::optional<PublicIpv6ClientLease> PublicIpv6State::snapshot_client_lease() const {
  std::lock_guard lock(client_lease_mutex_);
  return client_lease_;
}

bool PublicIpv6State::store_client_lease(std::optional<PublicIpv6ClientLease> lease) {
  std::lock_guard lock(client_lease_mutex_);
  if (client_lease_ == lease) return false;
  client_lease_ = std::move(lease);
  return true;
}

std::optional<Ipv6Inet> PublicIpv6State::own_address() const {
  std::lock_guard lock(own_address_mutex_);
  return own_address_;
}

std::set<Ipv6Inet> PublicIpv6State::routes() const {
  std::lock_guard lock(routes_mutex_);
  return routes_;
}

void PublicIpv6State::refresh_routes(const std::vector<PublicIpv6ProviderCandidate>& candidates) {
  const std::uint32_t me = view_.my_peer_id();
  const auto provider = select_public_ipv6_provider(candidates);
  std::optional<Ipv6Inet> own;
  if (auto held = snapshot_client_lease()) own = held->leased_addr;
  std::set<Ipv6Inet> routes;
  for (const auto& c : candidates) {
    if (!c.lease) continue;
    if (c.peer_id == me) {
      own = c.lease;
    } else if (c.is_current && provider && is_lease_inside_provider_prefix(*c.lease, *provider)) {
      routes.insert(*c.lease);
    }
  }
  if (!view_.auto_enabled || !view_.auto_enabled()) own.reset();

  {
    std::lock_guard lock(own_address_mutex_);
    if (own_address_ != own) {
      const auto previous = own_address_;
      own_address_ = own;
      if (view_.publish_own_address) view_.publish_own_address(own);
      if (view_.issue_event) view_.issue_event(global_ctx::event::PublicIpv6Changed{previous, own});
    }
  }
  {
    std::lock_guard lock(routes_mutex_);
    if (routes_ != routes) {
      std::vector<Ipv6Inet> added;
      std::vector<Ipv6Inet> removed;
      std::set_difference(routes.begin(), routes.end(), routes_.begin(), routes_.end(), std::back_inserter(added));
      std::set_difference(routes_.begin(), routes_.end(), routes.begin(), routes.end(), std::back_inserter(removed));
      routes_ = routes;
      if (view_.publish_routes) {
        std::set<Ipv6Addr> addresses;
        for (const auto& r : routes_) addresses.insert(r.address);
        view_.publish_routes(addresses);
      }
      if (view_.issue_event)
        view_.issue_event(global_ctx::event::PublicIpv6RoutesUpdated{networks_of(added), networks_of(removed)});
    }
  }
}

void PublicIpv6State::refresh_routes_now() { refresh_routes(view_.list_provider_candidates()); }

bool PublicIpv6State::on_route_update(const std::vector<PublicIpv6ProviderCandidate>& candidates) {
  const auto provider = select_public_ipv6_provider(candidates);
  reset_lease_table_on_provider_change(provider);
  const auto held = snapshot_client_lease();
  if (held && (!provider || held->provider != *provider) && store_client_lease(std::nullopt)) {
    const bool record_changed = view_.set_own_public_ipv6_lease && view_.set_own_public_ipv6_lease(std::nullopt);
    refresh_routes_now();
    return record_changed;
  }
  refresh_routes(candidates);
  return false;
}

void PublicIpv6State::announce_client_lease() {
  const auto held = snapshot_client_lease();
  const std::optional<Ipv6Inet> address = held ? std::optional(held->leased_addr) : std::nullopt;
  const bool record_changed = view_.set_own_public_ipv6_lease && view_.set_own_public_ipv6_lease(address);
  refresh_routes_now();
  // A changed record goes to the neighbours at once rather than with the next periodic sync.
  if (record_changed && view_.request_route_sync) view_.request_route_sync(kClientSyncReason);
}

boost::asio::awaitable<void> PublicIpv6State::sync_client_once() {
  if (!view_.auto_enabled || !view_.auto_enabled()) {
    if (store_client_lease(std::nullopt)) announce_client_lease();
    co_return;
  }
  const std::uint32_t me = view_.my_peer_id();
  const auto provider = select_public_ipv6_provider(view_.list_provider_candidates());
  reset_lease_table_on_provider_change(provider);
  auto held = snapshot_client_lease();
  bool changed = false;
  if (held && (!provider || held->provider != *provider)) {
    changed = store_client_lease(std::nullopt);
    held.reset();
  }
  // No provider, or this node is the provider: it holds no client lease.
  if (!provider || provider->peer_id == me) {
    changed = store_client_lease(std::nullopt) || changed;
    if (changed) announce_client_lease();
    co_return;
  }
  const WallClock now = view_.now();
  if (held && held->valid_until > now + kPublicIpv6RenewAhead) {
    if (changed) announce_client_lease();
    co_return;
  }
  auto client = view_.lease_client ? view_.lease_client(provider->peer_id) : nullptr;
  if (!client) {
    if (changed) announce_client_lease();
    co_return;
  }

  const InstId inst = view_.my_inst_id ? view_.my_inst_id() : InstId{};
  proto::RpcResult<::peer_rpc::Ipv6PublicAddrLeaseReply> outcome = velmora::err(proto::RpcError::execution("not called"));
  if (held) {
    ::peer_rpc::RenewIpv6PublicAddrLeaseRequest renew;
    renew.set_peer_id(me);
    *renew.mutable_inst_id() = proto::uuid_message(inst);
    *renew.mutable_leased_addr() = proto::inet_message(held->leased_addr);
    proto::BaseController controller;
    controller.timeout_ms = kPublicIpv6CallTimeoutMs;
    auto renewal = client->renew_lease(controller, std::move(renew));
    outcome = co_await std::move(renewal);
  }
  if (!held || !outcome || outcome->has_error_msg()) {
    ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest acquire;
    acquire.set_peer_id(me);
    *acquire.mutable_inst_id() = proto::uuid_message(inst);
    proto::BaseController controller;
    controller.timeout_ms = kPublicIpv6CallTimeoutMs;
    auto acquisition = client->acquire_lease(controller, std::move(acquire));
    outcome = co_await std::move(acquisition);
  }

  const WallClock after = view_.now();
  std::optional<Ipv6Inet> granted;
  if (outcome && !outcome->has_error_msg() && outcome->has_leased_addr()) {
    auto inet = proto::to_inet(outcome->leased_addr());
    if (inet && is_lease_inside_provider_prefix(*inet, *provider)) granted = *inet;
  }
  const bool answered_nothing = outcome && !outcome->has_error_msg() && !outcome->has_leased_addr();
  if (granted) {
    changed = store_client_lease(PublicIpv6ClientLease{*provider, me, inst, *granted, lease_end(*outcome, after),
                                                       outcome->reused()}) ||
              changed;
  } else if (!answered_nothing && (!held || held->valid_until <= after)) {
    // A failed call (or a grant that is not believed) keeps a lease that is still valid.
    changed = store_client_lease(std::nullopt) || changed;
  }
  if (changed) announce_client_lease();
}

boost::asio::awaitable<void> sync_public_ipv6_client_state(std::shared_ptr<PublicIpv6State> state,
                                                           velmora::async::Clock& clock) {
  for (;;) {
    co_await state->sync_client_once();
    co_await clock.sleep_for(kPublicIpv6ClientInterval);
  }
}

}  // namespace tarnwick::peers
