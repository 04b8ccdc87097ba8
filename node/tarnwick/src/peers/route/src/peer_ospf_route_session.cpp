#include "tarnwick/route/peer_ospf_route_session.hpp"

#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using velmora::log::Level;

SessionTask::~SessionTask() {
  velmora::async::TaskHandle<void> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(handle_);
  }
  taken.reset();
  velmora::log::event(Level::Debug, kRouteLogTarget, "drop SessionTask", {{"my_peer_id", std::to_string(my_peer_id_)}});
}

bool SessionTask::is_running() const {
  std::lock_guard lock(mutex_);
  return handle_.valid() && !handle_.is_finished();
}

void SessionTask::set(velmora::async::TaskHandle<void> handle) {
  velmora::async::TaskHandle<void> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(handle_);
    handle_ = std::move(handle);
  }
}

SyncRouteSession::SyncRouteSession(std::uint32_t my, std::uint32_t dst, std::uint64_t session_id,
                                   velmora::async::Clock& clock)
    : my_peer_id(my), dst_peer_id(dst), my_session_id(session_id), task(my), clock_(clock) {}

SyncRouteSession::~SyncRouteSession() {
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget, "drop SyncRouteSession", {{"self", debug()}});
}

std::int64_t SyncRouteSession::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

namespace {

bool has_version(velmora::async::ShardedMap<std::uint32_t, VersionAndTouchTime>& saved, std::uint32_t dst,
                 std::uint32_t peer_id, std::uint32_t version, std::int64_t now) {
  if (version == 0 || peer_id == dst) return true;
  auto entry = saved.get(peer_id);
  if (!entry) return false;
  entry->touch_time->store(now);
  return entry->version->load() >= version;
}

template <class Map, class Key>
void raise(Map& saved, const Key& key, std::uint32_t version, std::int64_t now) {
  auto entry = saved.get_or_insert_with(key, [&] {
    VersionAndTouchTime v;
    v.touch_time->store(now);
    return v;
  });
  auto cur = entry.version->load();
  while (cur < version && !entry.version->compare_exchange_weak(cur, version)) {
  }
}

template <class Map>
void purge(Map& saved, std::int64_t now) {
  saved.retain([&](const auto&, VersionAndTouchTime& v) { return now - v.touch_time->load() <= 60'000'000'000LL; });
  saved.shrink();
}

}  // namespace

bool SyncRouteSession::dst_has_peer_info_version(std::uint32_t peer_id, std::uint32_t version) {
  return has_version(dst_saved_peer_info_versions, dst_peer_id, peer_id, version, now_ns());
}

bool SyncRouteSession::dst_has_conn_info_version(std::uint32_t peer_id, std::uint32_t version) {
  return has_version(dst_saved_conn_info_version, dst_peer_id, peer_id, version, now_ns());
}

void SyncRouteSession::note_dst_session_id(std::uint64_t session_id) {
  if (session_id == dst_session_id.load()) return;
  velmora::log::event(Level::Warn, kRouteLogTarget, "session id mismatch, clear saved info.",
                      {{"self", session_line()}, {"session_id", std::to_string(session_id)}});
  dst_session_id.store(session_id);
  dst_saved_conn_info_version.clear();
  dst_saved_peer_info_versions.clear();
  last_sync_succ_timestamp.store(kNever);
  {
    std::lock_guard l(unreachable_peers_for_peer_info_mutex);
    unreachable_peers_for_peer_info.clear();
  }
  {
    std::lock_guard l(unreachable_peers_for_conn_info_mutex);
    unreachable_peers_for_conn_info.clear();
  }
}

void SyncRouteSession::raise_saved_peer_info_versions(const peer_rpc::RoutePeerInfos& infos, std::uint32_t excluded) {
  const auto now = now_ns();
  for (const auto& info : infos.items())
    if (info.peer_id() != excluded) raise(dst_saved_peer_info_versions, info.peer_id(), info.version(), now);
}

void SyncRouteSession::raise_saved_conn_info_versions(const peer_rpc::RouteConnPeerList& list, std::uint32_t excluded) {
  const auto now = now_ns();
  for (const auto& item : list.peer_conn_infos())
    if (item.has_peer_id() && item.peer_id().peer_id() != excluded)
      raise(dst_saved_conn_info_version, item.peer_id().peer_id(), item.peer_id().version(), now);
}

void SyncRouteSession::raise_saved_conn_info_versions(const peer_rpc::RouteConnBitmap& bitmap, std::uint32_t excluded) {
  const auto now = now_ns();
  for (const auto& p : bitmap.peer_ids())
    if (p.peer_id() != excluded) raise(dst_saved_conn_info_version, p.peer_id(), p.version(), now);
}

void SyncRouteSession::raise_saved_foreign_network_versions(const peer_rpc::RouteForeignNetworkInfos& infos,
                                                            std::uint32_t excluded) {
  const auto now = now_ns();
  for (const auto& info : infos.infos()) {
    if (!info.has_key() || !info.has_value() || info.key().peer_id() == excluded) continue;
    raise(dst_saved_foreign_network_versions, ForeignNetworkKey::of(info.key()), info.value().version(), now);
  }
}

void SyncRouteSession::advance_last_sync(std::int64_t wall_ns) {
  auto cur = last_sync_succ_timestamp.load();
  while (cur < wall_ns && !last_sync_succ_timestamp.compare_exchange_weak(cur, wall_ns)) {
  }
}

void SyncRouteSession::purge_untouched_saved_versions() {
  const auto now = now_ns();
  purge(dst_saved_peer_info_versions, now);
  purge(dst_saved_conn_info_version, now);
  purge(dst_saved_foreign_network_versions, now);
}

std::string SyncRouteSession::session_line() const {
  return "session_dst_peer: " + std::to_string(dst_peer_id) + ", my_session_id: " + std::to_string(my_session_id.load()) +
         ", dst_session_id: " + std::to_string(dst_session_id.load()) +
         ", we_are_initiator: " + (we_are_initiator.load() ? "true" : "false") +
         ", dst_is_initiator: " + (dst_is_initiator.load() ? "true" : "false") +
         ", rpc_tx_count: " + std::to_string(rpc_tx_count.load()) + ", rpc_rx_count: " + std::to_string(rpc_rx_count.load()) +
         ", task: " + task.debug();
}

std::string SyncRouteSession::debug() const {
  return "SyncRouteSession { my_peer_id: " + std::to_string(my_peer_id) + ", dst_peer_id: " + std::to_string(dst_peer_id) +
         ", saved peer infos: " + std::to_string(dst_saved_peer_info_versions.len()) +
         ", saved conn infos: " + std::to_string(dst_saved_conn_info_version.len()) +
         ", saved foreign networks: " + std::to_string(dst_saved_foreign_network_versions.len()) + ", " + session_line() +
         " }";
}

}  // namespace tarnwick::peers
