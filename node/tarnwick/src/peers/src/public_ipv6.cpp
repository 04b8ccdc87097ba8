// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/peers/public_ipv6.hpp"

#include <tuple>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tarnwick/common/uuid.hpp"

namespace tarnwick::peers {

namespace {

using u128 = unsigned __int128;
using velmora::net::Ipv6Addr;
using velmora::net::Ipv6Inet;

u128 to_u128(const std::array<std::uint8_t, 16>& b) {
  u128 v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  return v;
}

Ipv6Addr from_u128(u128 v) {
  Ipv6Addr a;
  for (int i = 15; i >= 0; --i) {
    a.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return a;
}

u128 prefix_mask(unsigned len) { return len == 0 ? 0 : ~u128(0) << (128 - len); }

proto::RpcError rpc_error(std::string text) { return proto::RpcError::execution(std::move(text)); }

bool reachable_peer(const std::vector<PublicIpv6ProviderCandidate>& candidates, std::uint32_t peer_id) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const auto& c) { return c.peer_id == peer_id && c.is_current; });
}

// The common start of every handler: the state, the instance id, and the caller checks.
template <class Request>
velmora::Result<std::pair<std::shared_ptr<PublicIpv6State>, InstId>, proto::RpcError> admit(
    const std::weak_ptr<PublicIpv6State>& weak, const proto::BaseController& controller, const Request& request) {
  auto state = weak.lock();
  if (!state) return velmora::err(rpc_error("public ipv6 service stopped"));
  if (!request.has_inst_id()) return velmora::err(rpc_error("inst_id is required"));
  if (!controller.from_peer_id || *controller.from_peer_id != request.peer_id()) {
    return velmora::err(rpc_error(fmt::format("peer_id {} is not the calling peer", request.peer_id())));
  }
  const InstId inst = proto::to_uuid(request.inst_id());
  const auto candidates = state->view().list_provider_candidates();
  const auto listed = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const auto& c) { return c.peer_id == request.peer_id(); });
  if (listed == candidates.end() || !listed->inst_id || *listed->inst_id != inst) {
    return velmora::err(rpc_error(fmt::format("inst_id is not the instance of peer {}", request.peer_id())));
  }
  return std::pair{std::move(state), inst};
}

::peer_rpc::Ipv6PublicAddrLeaseReply reply_for(const PublicIpv6Provider& provider) {
  ::peer_rpc::Ipv6PublicAddrLeaseReply reply;
  reply.set_provider_peer_id(provider.peer_id);
  *reply.mutable_provider_inst_id() = proto::uuid_message(provider.inst_id);
  *reply.mutable_provider_prefix() = proto::inet_message(provider.prefix);
  return reply;
}

void fill_lease(::peer_rpc::Ipv6PublicAddrLeaseReply& reply, const PublicIpv6Lease& lease) {
  *reply.mutable_leased_addr() = proto::inet_message(lease.addr);
  *reply.mutable_valid_until() = proto::timestamp_message(lease.valid_until);
  reply.set_reused(lease.reused);
}

proto::RpcResult<::peer_rpc::Ipv6PublicAddrLeaseReply> lease_reply(
    PublicIpv6State& state, const velmora::Result<PublicIpv6Lease, std::string>& outcome) {
  const auto provider = select_public_ipv6_provider(state.view().list_provider_candidates());
  if (!provider) return velmora::err(rpc_error("provider not available"));
  auto reply = reply_for(*provider);
  if (outcome) {
    fill_lease(reply, *outcome);
  } else {
    reply.set_error_msg(outcome.error());
  }
  return reply;
}

constexpr std::string_view kNotProvider = "this peer is not the selected ipv6 public address provider";

}  // namespace

std::optional<PublicIpv6Provider> select_public_ipv6_provider(const std::vector<PublicIpv6ProviderCandidate>& candidates) {
  auto chosen = choose_public_ipv6_provider(candidates);
  if (!chosen) return std::nullopt;
  return PublicIpv6Provider{chosen->peer_id, *chosen->inst_id,
                            Ipv6Inet{chosen->provider_prefix->address(), chosen->provider_prefix->prefix_len()}};
}

PublicIpv6LeaseTable prune_expired_leases(const PublicIpv6Provider& provider,
                                          const std::optional<PublicIpv6LeaseTable>& snapshot, WallClock now) {
  PublicIpv6LeaseTable out{provider, {}};
  if (!snapshot) return out;
  for (const auto& [id, lease] : snapshot->leases) {
    if (lease.valid_until > now) out.leases.emplace(id, lease);
  }
  return out;
}

std::optional<Ipv6Addr> choose_lease_address(const Ipv6Inet& prefix, const InstId& inst_id,
                                             const std::function<bool(const Ipv6Addr&)>& is_used) {
  const unsigned len = prefix.prefix_len;
  if (len == 0 || len > 128) return std::nullopt;
  const u128 mask = prefix_mask(len);
  const u128 base = to_u128(prefix.address.octets) & mask;
  if (len == 128) {
    if (is_used(from_u128(base))) return std::nullopt;
    return from_u128(base);
  }
  const u128 host_max = (u128(1) << (128 - len)) - 1;
  const u128 start = to_u128(inst_id) % host_max;
  // Candidates start+1 .. host_max, then 1 .. start: each offset from 1 to host_max once; a free one comes within
  // (addresses in use) + 1 turns, whatever the prefix length.
  u128 offset = start;
  for (u128 tried = 0; tried < host_max; ++tried) {
    offset = offset == host_max ? 1 : offset + 1;
    if (!is_used(from_u128(base + offset))) return from_u128(base + offset);
  }
  return std::nullopt;
}

std::optional<Ipv6Addr> choose_lease_address(const Ipv6Inet& prefix, const InstId& inst_id,
                                             const std::vector<Ipv6Addr>& used_addresses) {
  const std::set<Ipv6Addr> used(used_addresses.begin(), used_addresses.end());
  return choose_lease_address(prefix, inst_id, [&](const Ipv6Addr& a) { return used.count(a) > 0; });
}

std::optional<PublicIpv6LeaseTable> PublicIpv6State::snapshot_lease_table() const {
  std::lock_guard lock(lease_table_mutex_);
  return lease_table_;
}

bool PublicIpv6State::store_lease_table(std::optional<PublicIpv6LeaseTable> table) {
  std::lock_guard lock(lease_table_mutex_);
  if (lease_table_ == table) return false;
  lease_table_ = std::move(table);
  reindex_lease_table();
  return true;
}

void PublicIpv6State::reindex_lease_table() {
  leased_addrs_.clear();
  earliest_expiry_bound_ = WallClock::max();
  if (!lease_table_) return;
  for (const auto& [id, lease] : lease_table_->leases) {
    leased_addrs_.insert(lease.addr.address);
    earliest_expiry_bound_ = std::min(earliest_expiry_bound_, lease.valid_until);
  }
}

bool PublicIpv6State::stored_table_has_expired_lease(WallClock now) {
  if (!lease_table_ || earliest_expiry_bound_ > now) return false;
  reindex_lease_table();
  return earliest_expiry_bound_ <= now;
}

void PublicIpv6State::drop_table_of_another_provider(const PublicIpv6Provider& provider) {
  if (lease_table_ && lease_table_->provider != provider) {
    lease_table_.reset();
    reindex_lease_table();
  }
}

void PublicIpv6State::reset_lease_table_on_provider_change(const std::optional<PublicIpv6Provider>& provider) {
  std::lock_guard lock(lease_table_mutex_);
  if (lease_table_ && (!provider || lease_table_->provider != *provider)) {
    lease_table_.reset();
    reindex_lease_table();
  }
}

velmora::Result<PublicIpv6Lease, std::string> PublicIpv6State::allocate_or_renew_lease(
    std::uint32_t requester, const InstId& inst_id, const std::optional<Ipv6Inet>& requested, bool must_exist) {
  const auto candidates = view_.list_provider_candidates();
  const auto provider = select_public_ipv6_provider(candidates);
  if (!provider) return velmora::err(std::string("provider not available"));
  if (provider->peer_id != view_.my_peer_id()) return velmora::err(std::string(kNotProvider));
  // Read before the lock: collecting the addresses may take a while.
  const auto local = view_.local_ipv6_addresses ? view_.local_ipv6_addresses() : std::vector<Ipv6Addr>{};
  const WallClock now = view_.now();

  std::lock_guard lock(lease_table_mutex_);
  drop_table_of_another_provider(*provider);
  // The stored table is worked on in place while none of its leases has expired (the common case: no copy, and
  // the index answers for it); else on a pruned copy, stored only when the call changes it.
  std::optional<PublicIpv6LeaseTable> pruned;
  if (!lease_table_ || stored_table_has_expired_lease(now)) pruned = prune_expired_leases(*provider, lease_table_, now);
  PublicIpv6LeaseTable& table = pruned ? *pruned : *lease_table_;
  const auto store = [&] {
    if (!pruned) return;
    lease_table_ = std::move(*pruned);
    reindex_lease_table();
  };
  if (auto it = table.leases.find(inst_id); it != table.leases.end()) {
    PublicIpv6Lease& lease = it->second;
    if (requested && *requested != lease.addr) {
      return velmora::err(std::string("requested lease does not match the active allocation"));
    }
    if (lease.peer_id != requester && reachable_peer(candidates, lease.peer_id)) {
      return velmora::err(std::string("lease owner mismatch"));
    }
    lease.peer_id = requester;
    lease.valid_until = now + kPublicIpv6LeaseLife;
    lease.reused = true;
    // A wall clock set back makes the new end earlier than the old one.
    if (!pruned) earliest_expiry_bound_ = std::min(earliest_expiry_bound_, lease.valid_until);
    const PublicIpv6Lease out = lease;
    store();
    return out;
  }
  if (must_exist) return velmora::err(std::string("lease not found"));
  // Each candidate address is looked for among the local ones and the leases; the first one is free but for a
  // collision.
  const auto used = [&](const Ipv6Addr& a) {
    if (std::find(local.begin(), local.end(), a) != local.end()) return true;
    if (!pruned) return leased_addrs_.count(a) > 0;
    return std::any_of(table.leases.begin(), table.leases.end(), [&](const auto& entry) { return entry.second.addr.address == a; });
  };
  auto address = choose_lease_address(provider->prefix, inst_id, used);
  if (!address) {
    return velmora::err("no free ipv6 address left in provider prefix " + velmora::net::to_string(provider->prefix));
  }
  const PublicIpv6Lease lease{now + kPublicIpv6LeaseLife, inst_id, requester, false, Ipv6Inet{*address, 128}};
  table.leases[inst_id] = lease;
  if (!pruned) {
    leased_addrs_.insert(lease.addr.address);
    earliest_expiry_bound_ = std::min(earliest_expiry_bound_, lease.valid_until);
  }
  store();
  return lease;
}

bool PublicIpv6State::release_lease(std::uint32_t requester, const InstId& inst_id) {
  const auto provider = select_public_ipv6_provider(view_.list_provider_candidates());
  if (!provider || provider->peer_id != view_.my_peer_id()) return false;
  const WallClock now = view_.now();
  std::lock_guard lock(lease_table_mutex_);
  drop_table_of_another_provider(*provider);
  std::optional<PublicIpv6LeaseTable> pruned;
  if (!lease_table_ || stored_table_has_expired_lease(now)) pruned = prune_expired_leases(*provider, lease_table_, now);
  PublicIpv6LeaseTable& table = pruned ? *pruned : *lease_table_;
  auto it = table.leases.find(inst_id);
  if (it == table.leases.end() || it->second.peer_id != requester) return false;
  if (!pruned) {
    if (auto indexed = leased_addrs_.find(it->second.addr.address); indexed != leased_addrs_.end()) {
      leased_addrs_.erase(indexed);
    }
  }
  table.leases.erase(it);
  if (pruned) {
    lease_table_ = std::move(*pruned);
    reindex_lease_table();
  }
  return true;
}

void PublicIpv6State::maintain_once() {
  const auto provider = select_public_ipv6_provider(view_.list_provider_candidates());
  reset_lease_table_on_provider_change(provider);
  if (!provider || provider->peer_id != view_.my_peer_id()) return;
  const WallClock now = view_.now();
  std::lock_guard lock(lease_table_mutex_);
  drop_table_of_another_provider(*provider);
  lease_table_ = prune_expired_leases(*provider, lease_table_, now);
  reindex_lease_table();
}

::api::instance::ListPublicIpv6InfoResponse PublicIpv6State::list_info() const {
  ::api::instance::ListPublicIpv6InfoResponse out;
  const auto provider = select_public_ipv6_provider(view_.list_provider_candidates());
  if (!provider || provider->peer_id != view_.my_peer_id()) return out;
  // A table kept for an earlier provider (another prefix) holds none of this one's leases.
  auto snapshot = snapshot_lease_table();
  if (snapshot && snapshot->provider != *provider) snapshot.reset();
  const auto table = prune_expired_leases(*provider, snapshot, view_.now());
  std::vector<const PublicIpv6Lease*> leases;
  leases.reserve(table.leases.size());
  for (const auto& [id, lease] : table.leases) leases.push_back(&lease);
  std::sort(leases.begin(), leases.end(), [](const PublicIpv6Lease* a, const PublicIpv6Lease* b) {
    return std::tie(a->peer_id, a->inst_id, a->addr.address, a->addr.prefix_len) <
           std::tie(b->peer_id, b->inst_id, b->addr.address, b->addr.prefix_len);
  });
  *out.mutable_provider_prefix() = proto::inet_message(provider->prefix);
  for (const PublicIpv6Lease* lease : leases) {
    auto& info = *out.add_provider_leases();
    info.set_peer_id(lease->peer_id);
    info.set_inst_id(common::to_string(common::Uuid{lease->inst_id}));
    *info.mutable_leased_addr() = proto::inet_message(lease->addr);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(lease->valid_until.time_since_epoch());
    info.set_valid_until_unix_seconds(std::max<std::int64_t>(0, since_epoch.count()));
    info.set_reused(lease->reused);
  }
  return out;
}

proto::RpcTask<::peer_rpc::Ipv6PublicAddrLeaseReply> PublicIpv6AddrRpcHandler::acquire_lease(
    proto::BaseController controller, ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest request) {
  auto admitted = admit(state_, controller, request);
  if (!admitted) co_return velmora::err(std::move(admitted).error());
  auto& [state, inst] = *admitted;
  const auto outcome = state->allocate_or_renew_lease(request.peer_id(), inst, std::nullopt, false);
  co_return lease_reply(*state, outcome);
}

proto::RpcTask<::peer_rpc::Ipv6PublicAddrLeaseReply> PublicIpv6AddrRpcHandler::renew_lease(
    proto::BaseController controller, ::peer_rpc::RenewIpv6PublicAddrLeaseRequest request) {
  auto admitted = admit(state_, controller, request);
  if (!admitted) co_return velmora::err(std::move(admitted).error());
  auto& [state, inst] = *admitted;
  std::optional<Ipv6Inet> requested;
  if (request.has_leased_addr()) {
    auto inet = proto::to_inet(request.leased_addr());
    if (!inet) co_return velmora::err(rpc_error("invalid leased_addr: " + inet.error().message));
    requested = *inet;
  }
  const auto outcome = state->allocate_or_renew_lease(request.peer_id(), inst, requested, true);
  co_return lease_reply(*state, outcome);
}

proto::RpcTask<::common::Void> PublicIpv6AddrRpcHandler::release_lease(
    proto::BaseController controller, ::peer_rpc::ReleaseIpv6PublicAddrLeaseRequest request) {
  auto admitted = admit(state_, controller, request);
  if (!admitted) co_return velmora::err(std::move(admitted).error());
  auto& [state, inst] = *admitted;
  (void)state->release_lease(request.peer_id(), inst);
  co_return ::common::Void{};
}

proto::RpcTask<::peer_rpc::Ipv6PublicAddrLeaseReply> PublicIpv6AddrRpcHandler::get_lease(
    proto::BaseController controller, ::peer_rpc::GetIpv6PublicAddrLeaseRequest request) {
  auto admitted = admit(state_, controller, request);
  if (!admitted) co_return velmora::err(std::move(admitted).error());
  auto& [state, inst] = *admitted;
  const auto provider = select_public_ipv6_provider(state->view().list_provider_candidates());
  if (!provider) co_return velmora::err(rpc_error("provider not available"));
  auto reply = reply_for(*provider);
  if (provider->peer_id != state->view().my_peer_id()) {
    reply.set_error_msg(std::string(kNotProvider));
    co_return reply;
  }
  // The pruned copy is not stored back.
  auto snapshot = state->snapshot_lease_table();
  if (snapshot && snapshot->provider != *provider) snapshot.reset();
  const auto table = prune_expired_leases(*provider, snapshot, state->view().now());
  auto it = table.leases.find(inst);
  if (it == table.leases.end()) {
    reply.set_error_msg("lease not found");
  } else if (it->second.peer_id != request.peer_id()) {
    reply.set_error_msg("lease owner mismatch");
  } else {
    fill_lease(reply, it->second);
  }
  co_return reply;
}

boost::asio::awaitable<void> run_lease_maintenance(std::shared_ptr<PublicIpv6State> state, bool provider_switch,
                                                  velmora::async::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(provider_switch ? std::chrono::seconds(15) : std::chrono::hours(24));
    if (provider_switch) state->maintain_once();
  }
}

}  // namespace tarnwick::peers
