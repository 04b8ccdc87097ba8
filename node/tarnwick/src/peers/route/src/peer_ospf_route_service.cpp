// The protocol conversions and the credential proofs name the schema's packages unqualified; they come first.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/credential_manager/credential_proofs.hpp"
#include "tarnwick/credential_manager/credential_manager.hpp"

#include "tarnwick/route/peer_ospf_route_service.hpp"

#include <bit>
#include <random>

#include "tarnwick/route/peer_ospf_route_session.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using velmora::log::Level;
using std::chrono::system_clock;

namespace {

// The build's version text announced in route records.
constexpr std::string_view kBuildVersionText = "2.6.4";

std::int64_t mono_ns(velmora::async::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Shrinks a map once its spare buckets reach 17, so a few removals do not trigger a resize each
// time. With 100 entries, 117 buckets shrink and 116 do not.
template <class Map>
void shrink_when_roomy(Map& map) {
  auto room = map.room();
  if (room.buckets >= room.entries + 17) map.shrink();
}

// The generator is per thread and seeded once on first use, so callers need no lock around it.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng();
}

// A record without a feature flag counts as an admin's; it takes an explicit credential-peer flag
// to lose that status. verify_credential_trusts uses this to choose whose keys and credentials are
// taken in.
bool is_admin_record(const peer_rpc::RoutePeerInfo& r) {
  return !r.has_feature_flag() || !r.feature_flag().is_credential_peer();
}

}  // namespace

// Packs the connection rows into an n by n bit matrix, row by row, lowest bit of each byte first.
// Rows and columns both follow the ascending id order of peers, which is also the order of
// peer_ids. With peers 10, 20 and 30, n is 3 and the matrix takes 2 bytes; the link from 20 to 30
// is bit 1 * 3 + 2 = 5 of byte 0.
peer_rpc::RouteConnBitmap encode_conn_bitmap(const std::map<std::uint32_t, std::uint32_t>& peers,
                                             const std::map<std::uint32_t, std::set<std::uint32_t>>& rows) {
  peer_rpc::RouteConnBitmap out;
  std::map<std::uint32_t, std::size_t> index;
  for (const auto& [id, version] : peers) {
    // Assignment evaluates its right side first since C++17, so size() is read before the new key
    // goes in and the indices start at 0.
    index[id] = index.size();
    auto* p = out.add_peer_ids();
    p->set_peer_id(id);
    p->set_version(version);
  }
  const std::size_t n = peers.size();
  std::string bits((n * n + 7) / 8, '\0');
  for (const auto& [row_peer, connected] : rows) {
    auto row = index.find(row_peer);
    // Ids missing from peers have no index in the matrix, so their rows, and below their columns,
    // are left out.
    if (row == index.end()) continue;
    for (const auto c : connected) {
      auto col = index.find(c);
      if (col == index.end()) continue;
      const std::size_t k = row->second * n + col->second;
      bits[k / 8] = static_cast<char>(static_cast<std::uint8_t>(bits[k / 8]) | (1U << (k % 8)));
    }
  }
  out.set_bitmap(std::move(bits));
  return out;
}

// Reverses encode_conn_bitmap, with rows[i] belonging to peers[i]. It returns nullopt for too many
// peers, a bitmap shorter than n * n bits or too many links. A longer bitmap is accepted and its
// surplus ignored.
std::optional<DecodedConnBitmap> decode_conn_bitmap(const peer_rpc::RouteConnBitmap& bitmap) {
  const std::size_t n = static_cast<std::size_t>(bitmap.peer_ids_size());
  // Checked before n is squared, so the size arithmetic and both passes over the matrix stay
  // bounded.
  if (n > kMaxSyncPeerIds) return std::nullopt;
  if (bitmap.bitmap().size() < (n * n + 7) / 8) return std::nullopt;
  const auto& bytes = bitmap.bitmap();
  // Links are counted before any set is built, so a message over the limit is refused without
  // paying for its rows.
  std::size_t links = 0;
  for (std::size_t b = 0; b < n * n / 8; ++b)
    links += static_cast<std::size_t>(std::popcount(static_cast<std::uint8_t>(bytes[b])));
  // Counts the bits after the last whole byte one by one, so padding is not taken for links. With
  // n = 3 the loop above covers bits 0 to 7 and this one covers bit 8 alone.
  for (std::size_t k = n * n / 8 * 8; k < n * n; ++k) links += (static_cast<std::uint8_t>(bytes[k / 8]) >> (k % 8)) & 1U;
  if (links > kMaxSyncLinks) return std::nullopt;
  DecodedConnBitmap out;
  out.peers.reserve(n);
  for (const auto& p : bitmap.peer_ids()) out.peers.emplace_back(p.peer_id(), p.version());
  out.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      if ((static_cast<std::uint8_t>(bytes[k / 8]) >> (k % 8)) & 1U) out.rows[i].insert(out.peers[j].first);
    }
  }
  return out;
}

// Builds the placeholder that fill_missing_route_records stores for a peer without a record. Its
// peer_id is 0 whatever key it is stored under, so readers must take the id from the map key.
// Version 0 marks it as carrying no real data, and verify_credential_trusts skips it on that
// ground.
peer_rpc::RoutePeerInfo filler_route_record(system_clock::time_point now) {
  peer_rpc::RoutePeerInfo r;
  r.set_peer_id(0);
  r.set_version(0);
  r.set_cost(0);
  r.set_network_length(24);
  // Calling the mutable accessor is enough to make the field present, with default contents.
  r.mutable_inst_id();
  r.set_tarnwick_version(std::string(kBuildVersionText));
  *r.mutable_last_update() = proto::timestamp_message(now);
  return r;
}

// ---- SyncedRouteInfo ----

std::uint32_t SyncedRouteInfo::peer_info_version(std::uint32_t peer_id) const {
  std::shared_lock lock(peer_infos_mutex);
  const auto* r = peer_infos.find(peer_id);
  // Zero means either that the peer is unknown or that a filler record is held.
  return r ? r->version() : 0;
}

// Returns a copy made under the lock, so the result stays usable after the stored record is
// replaced or removed.
std::optional<peer_rpc::RoutePeerInfo> SyncedRouteInfo::get_peer_info(std::uint32_t peer_id) const {
  std::shared_lock lock(peer_infos_mutex);
  const auto* r = peer_infos.find(peer_id);
  if (!r) return std::nullopt;
  return *r;
}

// Keeps group_trust_map and peer_group_names in step: both are set or both are removed. Code that
// changes one of them directly would leave the name list disagreeing with the proofs. An empty map
// means no trust and leaves no entry behind.
void SyncedRouteInfo::set_group_trust(std::uint32_t peer_id, const GroupProofs& groups) {
  if (groups.empty()) {
    group_trust_map.remove(peer_id);
    peer_group_names.remove(peer_id);
    return;
  }
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& [name, _] : groups) names->push_back(name);
  group_trust_map.insert(peer_id, groups);
  peer_group_names.insert(peer_id, std::move(names));
}

// Erases the peers from every synced table and then raises the version once, even if none of them
// was held. It takes peer_infos_mutex exclusively, so a caller must not hold that mutex, not even
// shared.
void SyncedRouteInfo::remove_peers(const std::set<std::uint32_t>& peers) {
  for (const auto p : peers)
    velmora::log::event(Level::Warn, kRouteLogTarget, "remove_peer from synced_route_info",
                        {{"peer_id", std::to_string(p)}});
  {
    // Both locks are held together so that a peer's record and its connections vanish in one step.
    // Code that needs both mutexes must take them in this order, or two threads could deadlock.
    std::unique_lock a(peer_infos_mutex);
    std::unique_lock b(conn_map_mutex);
    for (const auto p : peers) {
      peer_infos.erase(p);
      conn_map.erase(p);
    }
  }
  for (const auto p : peers) {
    raw_peer_infos.remove(p);
    group_trust_map.remove(p);
    peer_group_names.remove(p);
  }
  // Entries are keyed by peer and network name together, so one peer may own several and the whole
  // map has to be scanned.
  foreign_network.retain([&](const ForeignNetworkKey& k, auto&) { return !peers.contains(k.peer_id); });
  shrink_when_roomy(raw_peer_infos);
  shrink_when_roomy(foreign_network);
  shrink_when_roomy(group_trust_map);
  shrink_when_roomy(peer_group_names);
  // Raised after the removals, so whoever sees the new version also finds the peers gone.
  version.inc();
}

std::string RouteConnInfo::debug() const {
  std::string peers;
  for (auto p : connected_peers) peers += (peers.empty() ? "" : ", ") + std::to_string(p);
  return "RouteConnInfo { connected_peers: {" + peers + "}, version: " + std::to_string(version) +
         ", last_update: " + std::to_string(system_clock::to_time_t(last_update)) + " }";
}

// Reads the tables one after another, each under its own lock, so the text can mix slightly
// different moments. It must not be called while holding peer_infos_mutex or conn_map_mutex. Group
// proofs are left out and the names alone are printed.
std::string SyncedRouteInfo::debug() const {
  std::string infos, conns, foreign, groups;
  {
    std::shared_lock lock(peer_infos_mutex);
    for (const auto& [id, r] : peer_infos)
      infos += (infos.empty() ? "" : ", ") + std::to_string(id) + ": version " + std::to_string(r.version());
  }
  {
    std::shared_lock lock(conn_map_mutex);
    for (const auto& [id, c] : conn_map) conns += (conns.empty() ? "" : ", ") + std::to_string(id) + ": " + c.debug();
  }
  foreign_network.for_each([&](const ForeignNetworkKey& k, const peer_rpc::ForeignNetworkRouteInfoEntry& e) {
    foreign += (foreign.empty() ? "" : ", ") + std::to_string(k.peer_id) + "/" + k.network_name + ": version " +
               std::to_string(e.version());
  });
  group_trust_map.for_each([&](const std::uint32_t& id, const GroupProofs& g) {
    std::string names;
    for (const auto& [n, _] : g) names += (names.empty() ? "" : ", ") + n;
    groups += (groups.empty() ? "" : ", ") + std::to_string(id) + ": [" + names + "]";
  });
  return "SyncedRouteInfo { peer_infos: {" + infos + "}, conn_map: {" + conns + "}, foreign_network: {" + foreign +
         "}, group_trust_map: {" + groups + "}, version: " + std::to_string(version.get()) + " }";
}

// ---- PeerRouteServiceImpl ----

PeerRouteServiceImpl::PeerRouteServiceImpl(std::uint32_t my_peer_id_in, std::shared_ptr<global_ctx::GlobalCtx> ctx)
    : my_peer_id(my_peer_id_in),
      my_peer_route_id(random_u64()),
      global_ctx(std::move(ctx)),
      cost_calculator(std::make_shared<DefaultRouteCostCalculator>()),
      peer_info_last_update(mono_ns(global_ctx->clock().now())),
      duplicate_id_log(global_ctx->clock(), std::chrono::seconds(10), 1) {}

PeerRouteServiceImpl::~PeerRouteServiceImpl() {
  // The level is tested first because debug() walks every table and takes several locks.
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget, "drop PeerRouteServiceImpl", {{"self", debug()}});
}

// Builds this node's record from the current configuration and stores it if its content changed or
// its stamp is due for renewal. Returns true when a record was stored, and then the database
// version has been raised too; rebuilding the route tables is left to the caller.
bool PeerRouteServiceImpl::update_my_peer_info() {
  // Held from reading the configuration to storing the record, so of two concurrent calls the one
  // with older settings cannot overwrite the newer result. It also guards own_public_ipv6_lease.
  std::lock_guard own(own_record_mutex);
  auto& config = global_ctx->config();

  peer_rpc::RoutePeerInfo mine;
  mine.set_peer_id(my_peer_id);
  {
    const auto id = config.get_id();
    proto::Uuid16 bytes{};
    std::copy(id.bytes.begin(), id.bytes.end(), bytes.begin());
    *mine.mutable_inst_id() = proto::uuid_message(bytes);
  }
  mine.set_cost(0);
  if (auto v4 = config.get_ipv4()) {
    *mine.mutable_ipv4_addr() = proto::ipv4_message(v4->address);
    mine.set_network_length(v4->prefix_len);
  } else {
    mine.set_network_length(24);
  }
  // Where a proxied network has a mapped range, that range is announced in place of the real one.
  for (const auto& p : config.get_proxy_cidrs()) mine.add_proxy_cidrs(velmora::net::to_string(p.mapped_cidr ? *p.mapped_cidr : p.cidr));
  if (auto portal = config.get_vpn_portal_config()) mine.add_proxy_cidrs(velmora::net::to_string(portal->client_cidr));
  mine.set_hostname(global_ctx->get_hostname());
  // The NAT types steer the neighbours' choice of whom to initiate synchronisation towards.
  {
    const auto stun = global_ctx->get_stun_info_collector()->get_stun_info();
    mine.set_udp_nat_type(stun.udp_nat_type());
    mine.set_tcp_nat_type(stun.tcp_nat_type());
  }
  mine.set_tarnwick_version(std::string(kBuildVersionText));
  *mine.mutable_feature_flag() = global_ctx->get_feature_flags();
  mine.set_peer_route_id(my_peer_route_id);
  if (auto v6 = config.get_ipv6()) *mine.mutable_ipv6_addr() = proto::inet_message(*v6);
  if (auto prefix = global_ctx->get_public_ipv6()) *mine.mutable_ipv6_public_addr_prefix() = proto::inet_message(*prefix);
  if (own_public_ipv6_lease) *mine.mutable_ipv6_public_addr_lease() = proto::inet_message(*own_public_ipv6_lease);
  if (auto acl = config.get_acl(); acl && acl->has_acl_v1() && acl->acl_v1().has_group()) {
    const auto& group = acl->acl_v1().group();
    std::vector<::acl::GroupIdentity> declares(group.declares().begin(), group.declares().end());
    std::set<std::string> members(group.members().begin(), group.members().end());
    // The proofs are built for this peer id, which goes into the call along with the declared
    // groups and this node's memberships.
    for (auto& g : credential_manager::build_group_proofs(declares, members, my_peer_id)) *mine.add_groups() = std::move(g);
  }
  if (auto secure = config.get_secure_mode()) {
    if (auto key = credential_manager::get_local_public_key(*secure))
      mine.set_noise_static_pubkey(std::string(key->begin(), key->end()));
  }
  const auto identity = config.get_network_identity();
  // Computing these proofs takes the network secret, so a node that has no secret, or no
  // credential manager, announces no credentials.
  if (identity.network_secret && global_ctx->credential_manager()) {
    const auto unix_now = global_ctx->unix_now();
    auto proofs = global_ctx->credential_manager()->read([&](const credential_manager::CredentialMap& entries) {
      return credential_manager::compute_credential_proof(entries, unix_now, *identity.network_secret);
    });
    for (auto& p : proofs) *mine.add_trusted_credential_pubkeys() = std::move(p);
  }

  bool groups_changed = true;
  {
    std::unique_lock lock(synced_route_info.peer_infos_mutex);
    // Read under the write lock: the record goes to the head of the map, and a session's walk from the head ends
    // at the first record older than its last cut-off (read under the read lock), so stamps must follow the order.
    const auto now = wall_now();
    const auto* stored = synced_route_info.peer_infos.find(my_peer_id);
    // Real versions start at 1, since 0 is what filler records carry.
    std::uint32_t new_version = 1;
    if (stored) {
      // The stored version and stamp are copied in so that the byte comparison below reacts to
      // content alone; otherwise a fresh record would differ from the stored one every time.
      mine.set_version(stored->version());
      if (stored->has_last_update()) *mine.mutable_last_update() = stored->last_update();
      const bool equal = proto::encode(mine) == proto::encode(*stored);
      const auto stamped = stored->has_last_update() ? proto::to_time_point(stored->last_update()) : system_clock::time_point{};
      // An unchanged record is kept for up to 3600 seconds: at an age of 3600 it stays, at 3601 it
      // is stored again with a new version. clear_expired_once drops records older than 3660
      // seconds, so the renewal has about a minute to spread. A stamp in the future, as after the
      // clock was set back, also forces a renewal.
      if (equal && stamped <= now && now - stamped <= std::chrono::seconds(3600)) return false;
      new_version = stored->version() + 1;
      // Compares count, then names and proofs position by position, so a mere reordering counts as
      // a change. Without a stored record groups_changed keeps its initial true.
      groups_changed = stored->groups_size() != mine.groups_size();
      for (int i = 0; !groups_changed && i < mine.groups_size(); ++i)
        groups_changed = stored->groups(i).group_name() != mine.groups(i).group_name() ||
                         stored->groups(i).group_proof() != mine.groups(i).group_proof();
    }
    *mine.mutable_last_update() = proto::timestamp_message(now);
    mine.set_version(new_version);
    synced_route_info.peer_infos.insert(my_peer_id, mine);
  }
  if (groups_changed) {
    GroupProofs groups;
    for (const auto& g : mine.groups()) groups[g.group_name()] = g.group_proof();
    synced_route_info.set_group_trust(my_peer_id, groups);
  }
  // Comes after both the record and the group trust are in place, so a rebuild prompted by the new
  // version finds them.
  synced_route_info.version.inc();
  return true;
}

// Returns true only if the lease differed and a new record was stored as a result. The follow-up
// work is then done here, so the caller need not rebuild anything.
bool PeerRouteServiceImpl::set_own_public_ipv6_lease(const std::optional<velmora::net::Ipv6Inet>& lease) {
  {
    // The block ends before update_my_peer_info is called, because that method locks the same
    // mutex again.
    std::lock_guard own(own_record_mutex);
    if (own_public_ipv6_lease == lease) return false;
    own_public_ipv6_lease = lease;
  }
  if (!update_my_peer_info()) return false;
  update_route_table_and_cached_local_conn_bitmap();
  // Runs after the tables are rebuilt, since owners are filtered by is_reachable.
  update_foreign_network_owner_map();
  update_peer_info_last_update();
  return true;
}

// Stores the new time before notifying, so a woken waiter that reads it finds the fresh value. The
// time comes from the monotonic clock and cannot be compared with the wall-clock stamps in the
// records.
void PeerRouteServiceImpl::update_peer_info_last_update() {
  const auto now = mono_ns(clock().now());
  const auto prev = peer_info_last_update.exchange(now);
  peer_info_changes->notify_all();
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget,
                        "update_peer_info_last_update, my_peer_id: " + std::to_string(my_peer_id) +
                            ", prev: " + std::to_string(prev) + ", new: " + std::to_string(now),
                        {});
}

// Rebuilds the least-hop and least-cost tables from one graph, so both describe the same topology.
// The calculator is locked exclusively to begin and end the rebuild and shared while the tables
// are built, so other readers of costs are not shut out for the long part.
void PeerRouteServiceImpl::rebuild_route_tables() {
  {
    std::unique_lock lock(cost_calculator_mutex);
    // Costs newer than the calculator's last reading are taken in here and counted as read at the end, so the
    // once-a-second routine no longer sees them as new. A rebuild at an unchanged database version keeps every
    // next hop it finds, so without a new version those costs would never reach the tables.
    if (cost_calculator->needs_rebuild()) synced_route_info.version.inc();
    cost_calculator->begin_rebuild();
  }
  {
    std::shared_lock lock(cost_calculator_mutex);
    const auto graph = read_route_graph(my_peer_id, synced_route_info, *cost_calculator);
    rebuild_route_table(route_table, my_peer_id, synced_route_info, NextHopPolicy::LeastHop, graph);
    rebuild_route_table(route_table_with_cost, my_peer_id, synced_route_info, NextHopPolicy::LeastCost, graph);
  }
  {
    std::unique_lock lock(cost_calculator_mutex);
    cost_calculator->end_rebuild();
  }
}

// Refreshes the route tables and then the cached bitmap of reachable peers and their links. The
// tables must come first because the choice of rows depends on is_reachable.
void PeerRouteServiceImpl::update_route_table_and_cached_local_conn_bitmap() {
  update_peer_info_last_update();
  rebuild_route_tables();
  // Read before the connection map is walked. A change that arrives during the walk raises the
  // version past this one, so a later call still replaces the bitmap; reading it afterwards could
  // label old links with a new version.
  const auto db_version = synced_route_info.version.get();
  std::map<std::uint32_t, std::uint32_t> peers;
  std::map<std::uint32_t, std::set<std::uint32_t>> rows;
  {
    std::shared_lock lock(synced_route_info.conn_map_mutex);
    for (const auto& [p, info] : synced_route_info.conn_map) {
      if (!is_reachable(p)) continue;
      auto [it, fresh] = peers.emplace(p, info.version);
      // A peer may already be listed at version 0 as someone's neighbour. If peer 10 names 20,
      // then 20 enters with 0, and its own entry at version 7 later raises it to 7.
      if (!fresh) it->second = std::max(it->second, info.version);
      // emplace leaves an existing entry alone, so a neighbour's real version is not reset to 0.
      for (const auto c : info.connected_peers) peers.emplace(c, 0);
    }
    for (const auto& [p, _] : peers)
      if (const auto* info = synced_route_info.conn_map.find(p)) rows[p] = info->connected_peers;
  }
  auto bitmap = encode_conn_bitmap(peers, rows);
  std::lock_guard lock(cached_local_conn_map_mutex);
  // Version and bitmap change under the same lock, which keeps them a matching pair. If a
  // concurrent call has already cached version 12, a bitmap built at version 11 is dropped.
  if (cached_local_conn_map_version.set_if_larger(db_version) < db_version) cached_local_conn_map = std::move(bitmap);
}

// Rebuilds two lookups from the synced foreign networks: from a network identity to the peer ids
// its owners use there, and from such an id back to the owner's id in this network. Both are built
// aside and swapped in under one lock, so readers do not see one new and one old.
void PeerRouteServiceImpl::update_foreign_network_owner_map() {
  std::vector<std::pair<config::NetworkIdentity, std::vector<std::uint32_t>>> owners;
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> back;
  synced_route_info.foreign_network.for_each(
      [&](const ForeignNetworkKey& key, const peer_rpc::ForeignNetworkRouteInfoEntry& entry) {
        // Skips this node's own entries, owners that cannot be reached and networks without peers.
        // The reachability test means the route tables should be current before this runs.
        if (key.peer_id == my_peer_id || !is_reachable(key.peer_id) || entry.foreign_peer_ids_size() == 0) return;
        config::NetworkIdentity identity;
        identity.network_name = key.network_name;
        // A digest of any other length is ignored, which leaves the identity with its name alone.
        // Such an entry is grouped apart from those that carry a digest.
        if (entry.network_secret_digest().size() == 32) {
          config::SecretDigest d{};
          std::memcpy(d.data(), entry.network_secret_digest().data(), 32);
          identity.network_secret_digest = d;
        }
        auto it = std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o.first == identity; });
        if (it == owners.end()) it = owners.insert(owners.end(), {identity, {}});
        it->second.push_back(entry.my_peer_id_for_this_network());
        back[{key.network_name, entry.my_peer_id_for_this_network()}] = key.peer_id;
      });
  std::lock_guard lock(foreign_owner_mutex);
  foreign_network_owner_map = std::move(owners);
  foreign_network_my_peer_id_map = std::move(back);
}

// Matches the whole identity, not just the network name, and returns a copy. An unknown identity
// gives an empty list.
std::vector<std::uint32_t> PeerRouteServiceImpl::list_foreign_network_owners(
    const config::NetworkIdentity& identity) const {
  std::lock_guard lock(foreign_owner_mutex);
  for (const auto& [id, peers] : foreign_network_owner_map)
    if (id == identity) return peers;
  return {};
}

// Translates the id a peer uses inside a foreign network into its id in this network, or nullopt
// if no reachable owner was recorded for that pair.
std::optional<std::uint32_t> PeerRouteServiceImpl::get_my_peer_id_in_foreign_network(const std::string& network_name,
                                                                                     std::uint32_t peer_id) const {
  std::lock_guard lock(foreign_owner_mutex);
  auto it = foreign_network_my_peer_id_map.find({network_name, peer_id});
  if (it == foreign_network_my_peer_id_map.end()) return std::nullopt;
  return it->second;
}

std::vector<::acl::GroupIdentity> PeerRouteServiceImpl::collect_acl_group_identities() const {
  auto acl = global_ctx->config().get_acl();
  if (!acl || !acl->has_acl_v1() || !acl->acl_v1().has_group()) return {};
  const auto& declares = acl->acl_v1().group().declares();
  return {declares.begin(), declares.end()};
}

// Checks each record's group proofs and replaces that peer's group trust with what was verified.
// When nothing verifies, trust held from before is withdrawn, so a peer that leaves its groups
// loses them here.
void PeerRouteServiceImpl::update_group_trusts(const std::vector<peer_rpc::RoutePeerInfo>& records,
                                               const std::vector<::acl::GroupIdentity>& identities, bool no_secret) {
  std::map<std::string, std::string> secrets;
  for (const auto& g : identities) secrets[g.group_name()] = g.group_secret();
  for (const auto& record : records) {
    const auto verified = credential_manager::verify_group_proofs(secrets, no_secret, record);
    const auto p = record.peer_id();
    if (!verified.empty()) {
      synced_route_info.set_group_trust(p, verified);
    } else if (synced_route_info.group_trust_map.contains(p)) {
      synced_route_info.set_group_trust(p, {});
    }
  }
}

// Recomputes which keys and credentials are trusted and removes the peers that no longer qualify.
// It returns the removed ids and the trusted keys, which the caller publishes. The steps build on
// each other: collect credentials, replace the stored set, settle single-use holders, refresh
// groups, then find peers whose credential has gone.
std::pair<std::vector<std::uint32_t>, global_ctx::TrustedKeyMap> PeerRouteServiceImpl::verify_credential_trusts(
    const std::optional<std::string>& network_secret) {
  const auto now = global_ctx->unix_now();
  global_ctx::TrustedKeyMap keys;
  std::map<std::string, peer_rpc::TrustedCredentialPubkey> credentials;
  std::set<std::uint32_t> untrusted;
  {
    std::shared_lock lock(synced_route_info.peer_infos_mutex);
    const auto& infos = synced_route_info.peer_infos;
    for (const auto& [p, record] : infos) {
      // Credential peers cannot introduce further keys or credentials, and version 0 records are
      // fillers with nothing to offer.
      if (!is_admin_record(record) || record.version() == 0) continue;
      // The pair marks an admin's own key: it does not come from a credential and has no expiry.
      if (!record.noise_static_pubkey().empty()) keys[record.noise_static_pubkey()] = {false, std::nullopt};
      const auto raw = synced_route_info.raw_peer_infos.get(p);
      for (int i = 0; i < record.trusted_credential_pubkeys_size(); ++i) {
        const auto& proof = record.trusted_credential_pubkeys(i);
        if (!proof.has_credential()) continue;
        // The HMAC is checked only when the caller passes the network secret; without it, the
        // expiry test below is what filters credentials.
        if (network_secret) {
          std::optional<std::string> covered;
          // Prefers the credential as it stands in the raw record, reached by field name through
          // reflection, so that the bytes checked are those of the message received. Element i
          // must be the same credential in both forms. If the raw record lacks it, the typed copy
          // is encoded instead.
          if (raw && *raw) {
            const auto& msg = (*raw)->message();
            const auto* field = msg.GetDescriptor()->FindFieldByName("trusted_credential_pubkeys");
            const auto* refl = msg.GetReflection();
            if (field && field->is_repeated() && refl->FieldSize(msg, field) > i) {
              const auto& element = refl->GetRepeatedMessage(msg, field, i);
              const auto* cred = element.GetDescriptor()->FindFieldByName("credential");
              if (cred && cred->message_type() && element.GetReflection()->HasField(element, cred))
                covered = proto::encode(element.GetReflection()->GetMessage(element, cred));
            }
          }
          if (!covered) covered = credential_manager::encode_credential(proof.credential());
          if (!credential_manager::verify_hmac_sha256(velmora::bytes_of(proof.credential_hmac()),
                                                      velmora::bytes_of(*covered),
                                                      velmora::bytes_of(*network_secret)))
            continue;
        }
        // Expiry is exclusive: a credential that expires at 1000 is already refused when the time
        // is 1000.
        if (proof.credential().expiry_unix() <= now) continue;
        // emplace keeps the first credential seen for a public key; later ones with the same key
        // do not replace it in this map.
        credentials.emplace(proof.credential().pubkey(), proof.credential());
        keys[proof.credential().pubkey()] = {true, proof.credential().expiry_unix()};
      }
    }

    // The old key set must be saved before the map is cleared, because the last step compares
    // against it to find credentials that were withdrawn or have expired.
    std::set<std::string> previous;
    synced_route_info.trusted_credentials.for_each(
        [&](const std::string& k, const peer_rpc::TrustedCredentialPubkey&) { previous.insert(k); });
    synced_route_info.trusted_credentials.clear();
    for (const auto& [k, c] : credentials) synced_route_info.trusted_credentials.insert(k, c);

    std::map<std::string, std::set<std::uint32_t>> single_use;
    for (const auto& [p, record] : infos) {
      auto it = credentials.find(record.noise_static_pubkey());
      if (record.noise_static_pubkey().empty() || it == credentials.end()) continue;
      // Only a credential explicitly marked as not reusable is limited to one peer; a missing flag
      // leaves it reusable.
      if (!it->second.has_reusable() || it->second.reusable()) continue;
      // Counts a peer as a user if it is this node, has a session or is reachable, so the leftover
      // record of a departed peer does not hold on to a single-use key.
      if (p == my_peer_id || sessions.contains(p) || is_reachable(p)) single_use[it->first].insert(p);
    }
    synced_route_info.credential_holders.retain(
        [&](const std::string& k, std::uint32_t&) { return single_use.contains(k); });
    for (const auto& [k, users] : single_use) {
      // The set is ordered, so the lowest id holds the key. If peers 5, 9 and 12 present it, 5
      // keeps it and 9 and 12 become untrusted.
      synced_route_info.credential_holders.insert(k, *users.begin());
      for (auto u = std::next(users.begin()); u != users.end(); ++u) untrusted.insert(*u);
    }

    if (!credentials.empty()) {
      for (const auto& [p, record] : infos) {
        auto it = credentials.find(record.noise_static_pubkey());
        if (record.noise_static_pubkey().empty() || it == credentials.end()) continue;
        // Groups a peer proved itself are kept, while those granted by the credential carry an
        // empty proof and are rebuilt each time. Held groups a with a proof and b without, and a
        // credential that grants a and c, give a with its proof and c without; b is gone.
        GroupProofs groups;
        if (auto held = synced_route_info.group_trust_map.get(p))
          for (const auto& [n, proof] : *held)
            if (!proof.empty()) groups[n] = proof;
        for (const auto& g : it->second.groups()) groups.emplace(g, std::string());
        synced_route_info.set_group_trust(p, groups);
      }
    }

    // Finds peers whose key was trusted in the previous pass and is no longer. The stored set has
    // already been replaced, so the next pass cannot detect the same loss; these peers must be
    // removed in this call.
    if (!previous.empty()) {
      for (const auto& [p, record] : infos) {
        const auto& key = record.noise_static_pubkey();
        if (record.version() != 0 && !key.empty() && previous.contains(key) && !credentials.contains(key))
          untrusted.insert(p);
      }
    }
    // This node keeps its own record even if its credential has lapsed or another peer holds the
    // single-use key.
    untrusted.erase(my_peer_id);
  }
  if (untrusted.empty()) return {{}, std::move(keys)};
  for (const auto p : untrusted)
    velmora::log::event(Level::Warn, kRouteLogTarget, "removing untrusted peer from route info",
                        {{"peer_id", std::to_string(p)}});
  // Runs after the shared lock has been released, since remove_peers takes the same mutex
  // exclusively.
  synced_route_info.remove_peers(untrusted);
  return {{untrusted.begin(), untrusted.end()}, std::move(keys)};
}

// Rebuilds the tables first because the single-use check asks is_reachable, then publishes the
// trusted keys. A second rebuild follows only if peers were removed, so that routes through them
// go away.
std::vector<std::uint32_t> PeerRouteServiceImpl::update_credential_trusts() {
  const auto identity = global_ctx->config().get_network_identity();
  update_route_table_and_cached_local_conn_bitmap();
  auto [removed, keys] = verify_credential_trusts(identity.network_secret);
  global_ctx->set_trusted_keys(identity.network_name, std::move(keys));
  if (!removed.empty()) update_route_table_and_cached_local_conn_bitmap();
  return removed;
}

// Gives each listed peer a placeholder record and an empty connection entry where it has none,
// leaving existing entries untouched. The version is raised only if something was inserted, so
// repeated calls with known peers cause no rebuild.
void PeerRouteServiceImpl::fill_missing_route_records(const std::set<std::uint32_t>& peers) {
  bool inserted = false;
  // Stamped under each write lock, as every record placed at the head of a map is (see update_my_peer_info).
  {
    std::unique_lock lock(synced_route_info.peer_infos_mutex);
    const auto now = wall_now();
    for (const auto p : peers) {
      if (synced_route_info.peer_infos.find(p)) continue;
      synced_route_info.peer_infos.insert(p, filler_route_record(now));
      inserted = true;
    }
  }
  {
    std::unique_lock lock(synced_route_info.conn_map_mutex);
    const auto now = wall_now();
    for (const auto p : peers) {
      if (synced_route_info.conn_map.find(p)) continue;
      // With version 0, the first update that carries a version of 1 or more replaces this entry
      // in update_conn_info.
      synced_route_info.conn_map.insert(p, RouteConnInfo{{}, 0, now});
      inserted = true;
    }
  }
  if (inserted) synced_route_info.version.inc();
}

// Accepts a peer's connection list only if it is newer than the one held: over version 7, another
// 7 is refused and 8 is stored. A peer without an entry is accepted at any version. The database
// version is not raised here, so the caller has to do that for the tables to follow.
bool PeerRouteServiceImpl::update_conn_info(std::uint32_t peer_id, std::uint32_t version,
                                            std::set<std::uint32_t> connected) {
  std::unique_lock lock(synced_route_info.conn_map_mutex);
  if (const auto* held = synced_route_info.conn_map.find(peer_id); held && held->version >= version) return false;
  synced_route_info.conn_map.insert(peer_id, RouteConnInfo{std::move(connected), version, wall_now()});
  return true;
}

// One clean-up pass over expired peers, foreign networks and credentials. It returns only the
// peers removed for lost credential trust; those that merely timed out are not reported.
std::vector<std::uint32_t> PeerRouteServiceImpl::clear_expired_once() {
  const auto now = wall_now();
  std::set<std::uint32_t> dead;
  {
    std::shared_lock lock(synced_route_info.peer_infos_mutex);
    for (const auto& [p, record] : synced_route_info.peer_infos) {
      // A record without a stamp is treated as dating from the epoch and so counts as long
      // expired.
      const auto stamped = record.has_last_update() ? proto::to_time_point(record.last_update()) : system_clock::time_point{};
      if (stamped > now) continue;
      const auto age = now - stamped;
      // Past 3660 seconds a record goes even if its peer is reachable, since a live peer renews
      // its own after 3600. An unreachable peer is dropped after 90 seconds. At an age of 100
      // seconds, then, reachability decides.
      if (age > std::chrono::seconds(3660)) {
        dead.insert(p);
      } else if (age > std::chrono::seconds(90) && !is_reachable(p)) {
        dead.insert(p);
      }
    }
  }
  if (!dead.empty()) synced_route_info.remove_peers(dead);
  // Keys are gathered first and removed after the walk, so the map is not changed while it is
  // being iterated.
  std::vector<ForeignNetworkKey> stale;
  synced_route_info.foreign_network.for_each(
      [&](const ForeignNetworkKey& k, const peer_rpc::ForeignNetworkRouteInfoEntry& e) {
        if (!e.has_last_update()) {
          stale.push_back(k);
          return;
        }
        const auto& ts = e.last_update();
        // These are the limits of a valid protobuf Timestamp. They are tested before the
        // conversion, so out-of-range values are discarded as stale without being converted.
        if (ts.nanos() < 0 || ts.nanos() > 999999999 || ts.seconds() < -62135596800LL || ts.seconds() > 253402300799LL) {
          stale.push_back(k);
          return;
        }
        const auto stamped = proto::to_time_point(ts);
        // A stamp in the future makes a foreign network entry stale, whereas a peer record stamped
        // in the future is kept above.
        if (stamped > now || now - stamped > std::chrono::seconds(3660)) stale.push_back(k);
      });
  for (const auto& k : stale) synced_route_info.foreign_network.remove(k);
  // Comes after the expiry steps, so expired peers neither contribute credentials nor hold
  // single-use keys. It also rebuilds the tables, after which leftover entries can be cleared from
  // them.
  auto untrusted = update_credential_trusts();
  remove_stale_entries(route_table);
  remove_stale_entries(route_table_with_cost);
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget, "clear_expired_peer", {{"service_impl", debug()}});
  return untrusted;
}

// Returns the cached peer list while its version is current and otherwise builds a new one from
// the interface. Without an interface the result is an empty snapshot.
boost::asio::awaitable<std::shared_ptr<const InterfacePeerSnapshot>> PeerRouteServiceImpl::snapshot_interface_peers() {
  for (;;) {
    // The version is read before the peers are listed and compared again afterwards; a change in
    // between means the list may be a mixture, so the loop starts over.
    const auto v = peer_list_version.load();
    {
      std::lock_guard lock(snapshot_mutex);
      if (snapshot && snapshot->version == v) co_return snapshot;
    }
    auto fresh = std::make_shared<InterfacePeerSnapshot>();
    fresh->version = v;
    {
      // This lock is awaited and may be held across suspension points, which keeps the interface
      // in place during the calls. snapshot_mutex blocks its thread, so it is confined to blocks
      // without a co_await.
      auto guard = co_await interface_mutex.lock();
      if (interface) {
        for (const auto p : co_await interface->list_peers())
          if (p != my_peer_id) fresh->peers.insert(p);
        for (const auto p : fresh->peers) {
          // A negative or unknown type is stored as nullopt, so each listed peer still has an
          // entry.
          const auto type = co_await interface->get_peer_identity_type(p);
          fresh->identity_types[p] = type >= 0 && peer_rpc::PeerIdentityType_IsValid(type)
                                         ? std::optional(static_cast<peer_rpc::PeerIdentityType>(type))
                                         : std::nullopt;
        }
      }
    }
    if (peer_list_version.load() != v) continue;
    std::lock_guard lock(snapshot_mutex);
    snapshot = fresh;
    co_return fresh;
  }
}

// Closes the peers one after another with the interface locked throughout, so the interface cannot
// be replaced midway. Does nothing without an interface.
boost::asio::awaitable<void> PeerRouteServiceImpl::disconnect_untrusted_peers(const std::vector<std::uint32_t>& peers) {
  if (peers.empty()) co_return;
  auto guard = co_await interface_mutex.lock();
  if (!interface) co_return;
  for (const auto p : peers) {
    velmora::log::event(Level::Warn, kRouteLogTarget, "disconnecting untrusted peer", {{"peer_id", std::to_string(p)}});
    co_await interface->close_peer(p);
  }
}

// Takes its locks one at a time, so the parts may come from slightly different moments. Do not
// call it while holding foreign_owner_mutex, cached_local_conn_map_mutex or the locks of
// synced_route_info, since it acquires them itself. The cached bitmap is summarised by its sizes
// to keep the text short.
std::string PeerRouteServiceImpl::debug() const {
  // The digest admits a peer to the network as the secret does (a legacy handshake presents only the digest), so
  // both are shown only as present or absent, as the identity's own form shows them.
  const std::string network = global_ctx->config().get_network_identity().debug();
  std::string sessions_text;
  sessions.for_each([&](const std::uint32_t& id, const std::shared_ptr<SyncRouteSession>&) {
    sessions_text += (sessions_text.empty() ? "" : ", ") + std::to_string(id);
  });
  std::string owners, back;
  {
    std::lock_guard lock(foreign_owner_mutex);
    for (const auto& [id, peers] : foreign_network_owner_map) {
      owners += (owners.empty() ? "" : ", ") + id.network_name + ": [";
      for (std::size_t i = 0; i < peers.size(); ++i) owners += (i ? ", " : "") + std::to_string(peers[i]);
      owners += "]";
    }
    for (const auto& [k, v] : foreign_network_my_peer_id_map)
      back += (back.empty() ? "" : ", ") + k.first + "/" + std::to_string(k.second) + ": " + std::to_string(v);
  }
  std::string bitmap;
  {
    std::lock_guard lock(cached_local_conn_map_mutex);
    bitmap = "RouteConnBitmap { peer_ids: " + std::to_string(cached_local_conn_map.peer_ids_size()) +
             ", bitmap: " + std::to_string(cached_local_conn_map.bitmap().size()) + " bytes }";
  }
  return "PeerRouteServiceImpl { my_peer_id: " + std::to_string(my_peer_id) +
         ", my_peer_route_id: " + std::to_string(my_peer_route_id) + ", network: " + network + ", sessions: [" +
         sessions_text + "], route_table: " + route_table.debug() +
         ", route_table_with_cost: " + route_table_with_cost.debug() +
         ", synced_route_info: " + synced_route_info.debug() + ", foreign_network_owner_map: {" + owners +
         "}, foreign_network_my_peer_id_map: {" + back + "}, cached_local_conn_map: " + bitmap + " }";
}

}  // namespace tarnwick::peers
