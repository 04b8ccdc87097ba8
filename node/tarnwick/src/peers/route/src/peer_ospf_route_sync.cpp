// Named first: it refers to the protocol's `common` package from inside the node's namespaces.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/route/peer_ospf_route_sync.hpp"

#include <random>
#include <variant>

#include "tarnwick/proto/descriptor_pool.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using velmora::log::Level;
using std::chrono::system_clock;

namespace {

std::int64_t wall_ns(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A record stamp as wall nanoseconds; none when absent or out of the representable range (never stops a walk).
std::optional<std::int64_t> stamp_ns(const peer_rpc::RoutePeerInfo& r) {
  if (!r.has_last_update()) return std::nullopt;
  const auto& ts = r.last_update();
  if (ts.seconds() < -9'000'000'000LL || ts.seconds() > 9'000'000'000LL) return std::nullopt;
  return ts.seconds() * 1'000'000'000LL + ts.nanos();
}

// After an answered pass: long enough to gather a burst of changes into one request, short beside a hop's time.
constexpr std::chrono::milliseconds kAnsweredPassPause{50};

std::uint64_t random_session_id() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng();
}

}  // namespace

RouteSessionManager::RouteSessionManager(std::weak_ptr<PeerRouteServiceImpl> service_impl,
                                         std::weak_ptr<rpc::PeerRpcManager> peer_rpc)
    : service_impl_(std::move(service_impl)),
      peer_rpc_(std::move(peer_rpc)),
      sync_now_broadcast_(velmora::async::broadcast<SyncNow>(100).first) {}

void RouteSessionManager::sync_now(std::string_view reason) {
  auto sent = sync_now_broadcast_.send(SyncNow{});
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget, "sync_now_broadcast.send",
                        {{"ret", sent ? "Ok(" + std::to_string(*sent) + ")" : std::string("Err(closed)")},
                         {"reason", std::string(reason)}});
}

velmora::Result<std::shared_ptr<SyncRouteSession>, peer_rpc::SyncRouteInfoError>
RouteSessionManager::get_or_start_session(std::uint32_t peer_id) {
  auto service = service_impl_.lock();
  if (!service) return velmora::err(peer_rpc::Stopped);
  velmora::log::event(Level::Info, kRouteLogTarget, "start ospf sync session",
                      {{"service_impl.my_peer_id", std::to_string(service->my_peer_id)},
                       {"peer_id", std::to_string(peer_id)}});
  auto session = service->sessions.get_or_insert_with(peer_id, [&] {
    return std::make_shared<SyncRouteSession>(service->my_peer_id, peer_id, random_session_id(), service->clock());
  });
  if (session->task.is_running()) return session;
  auto handle = velmora::async::spawn(
      service->executor, session_task(peer_rpc_, service_impl_, peer_id, subscribe()), "ospf session task");
  session->task.set(std::move(handle));
  return session;
}

void RouteSessionManager::remove_session(std::uint32_t peer_id) {
  velmora::log::event(Level::Warn, kRouteLogTarget, "stop ospf sync session", {{"peer_id", std::to_string(peer_id)}});
  auto service = service_impl_.lock();
  if (!service) return;
  std::shared_ptr<SyncRouteSession> removed;
  if (auto s = service->sessions.remove(peer_id)) removed = std::move(*s);
  removed.reset();
  auto room = service->sessions.room();
  if (room.buckets >= room.entries + 17) service->sessions.shrink();
}

std::string RouteSessionManager::dump_sessions() const {
  auto service = service_impl_.lock();
  if (!service) return "Err(Stopped)";
  std::string text = "my_peer_id: " + std::to_string(service->my_peer_id) + "\n";
  std::map<std::uint32_t, std::shared_ptr<SyncRouteSession>> sorted;
  service->sessions.for_each([&](const std::uint32_t& id, const std::shared_ptr<SyncRouteSession>& s) { sorted[id] = s; });
  for (const auto& [id, s] : sorted) text += "    session: " + std::to_string(id) + ", " + s->session_line() + "\n";
  return "Ok(" + velmora::quote_debug(text) + ")";
}

boost::asio::awaitable<void> RouteSessionManager::maintenance_cycle(PeerRouteServiceImpl& service) {
  auto snapshot = co_await service.snapshot_interface_peers();
  std::set<std::uint32_t> session_peers;
  service.sessions.for_each([&](const std::uint32_t& id, const auto&) { session_peers.insert(id); });
  auto& target = *initiator_target_;
  for (const auto p : session_peers) {
    if (snapshot->peers.contains(p)) continue;
    if (target == p) target.reset();
    remove_session(p);
  }
  // Every neighbour that is no credential peer keeps a session of its own, whoever initiates: the initiator roles
  // pick at most one link per node, and a link without sessions on either side would carry nothing, so that once
  // another link fails the nodes beyond it keep the dead link's routes (and route through each other) until expiry.
  std::set<std::uint32_t> synced_neighbours;
  for (const auto p : snapshot->peers) {
    auto type = snapshot->identity_types.find(p);
    if (type != snapshot->identity_types.end() && type->second == peer_rpc::Credential) continue;
    synced_neighbours.insert(p);
  }
  auto start_missing_sessions = [&] {
    for (const auto p : synced_neighbours)
      if (!service.sessions.contains(p) && !get_or_start_session(p))
        velmora::log::event(Level::Warn, kRouteLogTarget, "get_or_start_session failed", {});
  };
  std::vector<std::uint32_t> candidates;
  for (const auto p : synced_neighbours) {
    if (auto s = service.sessions.get(p); s && (*s)->dst_is_initiator.load()) continue;
    candidates.push_back(p);
  }
  if (candidates.empty()) {
    start_missing_sessions();
    co_return;
  }
  std::uint32_t chosen = candidates.front();
  for (const auto c : candidates) {
    auto info = service.route_table.peer_infos.get(c);
    if (info && (info->udp_nat_type() == ::common::OpenInternet || info->udp_nat_type() == ::common::NoPAT)) {
      chosen = c;
      break;
    }
  }
  if (target != chosen) {
    velmora::log::event(Level::Warn, kRouteLogTarget,
                        "new_initiator: Some(" + std::to_string(chosen) + "), prev: " +
                            (target ? "Some(" + std::to_string(*target) + ")" : std::string("None")) +
                            ", my_id: " + std::to_string(service.my_peer_id),
                        {});
    if (target) {
      if (auto prev = service.sessions.get(*target)) {
        (*prev)->we_are_initiator.store(false);
        (*prev)->need_sync_initiator_info.store(true);
      }
    }
    target = chosen;
    auto session = get_or_start_session(chosen);
    if (!session) {
      velmora::log::event(Level::Warn, kRouteLogTarget, "get_or_start_session failed", {});
      co_return;
    }
    (*session)->we_are_initiator.store(true);
    (*session)->need_sync_initiator_info.store(true);
    sync_now("update_initiator_flag");
  }
  for (const auto p : session_peers) {
    if (synced_neighbours.contains(p)) continue;
    auto s = service.sessions.get(p);
    if (!s) continue;
    const auto& session = *s;
    const bool wanted = session->dst_is_initiator.load() || session->we_are_initiator.load() ||
                        session->need_sync_initiator_info.load();
    if (!(wanted && session->task.is_running())) remove_session(p);
  }
  start_missing_sessions();
}

boost::asio::awaitable<void> RouteSessionManager::run_session_maintenance(std::shared_ptr<PeerRouteServiceImpl> service) {
  auto& clock = service->clock();
  bool first = true;
  for (;;) {
    auto receiver = subscribe();
    // The first cycle only yields once; later ones wait for a sync signal or the next whole second.
    const auto until = first ? clock.now() : velmora::async::next_tick(clock.now(), std::chrono::seconds(1));
    first = false;
    auto woken = co_await velmora::async::select(receiver.recv_or_cancelled(), clock.sleep_until(until));
    if (woken.index() == 0 && !std::get<0>(woken)) co_return;  // cancelled
    co_await maintenance_cycle(*service);
  }
}

boost::asio::awaitable<SyncPass> run_sync_pass(PeerRouteServiceImpl& service, rpc::PeerRpcManager& peer_rpc,
                                               std::uint32_t dst_peer_id, bool periodic_resync_due) {
  auto found = service.sessions.get(dst_peer_id);
  if (!found) co_return SyncPass::Idle;
  auto session = *found;
  auto guard = co_await session->lock.lock();
  auto& db = service.synced_route_info;

  std::int64_t cut_off;
  {
    std::shared_lock a(db.peer_infos_mutex);
    std::shared_lock b(db.conn_map_mutex);
    cut_off = wall_ns(service.wall_now());
  }
  // A wall clock set back since the last answered pass stamps everything stored from now on before that pass's
  // cut-off, so a walk that stopped there would pass over every change until the clock caught up again (routes went
  // stale, and the neighbour let our records expire). Such a pass walks the whole database, where the saved versions
  // still skip what the neighbour confirmed, and once answered its own cut-off replaces the later one.
  auto last = session->last_sync_succ_timestamp.load();
  const bool clock_went_back = last != SyncRouteSession::kNever && cut_off < last;
  if (clock_went_back) last = SyncRouteSession::kNever;

  peer_rpc::RoutePeerInfos peer_infos;
  bool dst_supports_list = false;
  {
    std::shared_lock lock(db.peer_infos_mutex);
    std::lock_guard withheld_lock(session->unreachable_peers_for_peer_info_mutex);
    auto& withheld = session->unreachable_peers_for_peer_info;
    for (const auto& [p, info] : db.peer_infos) {
      auto stamp = stamp_ns(info);
      if (last != SyncRouteSession::kNever && stamp && *stamp < last) break;
      if (session->dst_has_peer_info_version(p, info.version())) continue;
      if (!service.is_reachable(p)) {
        withheld[p] = info.version();
        continue;
      }
      *peer_infos.add_items() = info;
    }
    for (auto it = withheld.begin(); it != withheld.end();) {
      const auto* info = db.peer_infos.find(it->first);
      if (!info || session->dst_has_peer_info_version(it->first, it->second)) {
        it = withheld.erase(it);
        continue;
      }
      if (service.is_reachable(it->first)) {
        bool listed = false;
        for (const auto& i : peer_infos.items()) listed = listed || i.peer_id() == it->first;
        if (!listed) *peer_infos.add_items() = *info;
      }
      ++it;
    }
    if (const auto* dst = db.peer_infos.find(dst_peer_id))
      dst_supports_list = dst->has_feature_flag() && dst->feature_flag().support_conn_list_sync();
  }

  peer_rpc::RouteConnPeerList conn_list;
  std::size_t estimate = 0;
  {
    std::shared_lock lock(db.conn_map_mutex);
    std::lock_guard withheld_lock(session->unreachable_peers_for_conn_info_mutex);
    auto& withheld = session->unreachable_peers_for_conn_info;
    auto add = [&](std::uint32_t p, const RouteConnInfo& c) {
      auto* item = conn_list.add_peer_conn_infos();
      item->mutable_peer_id()->set_peer_id(p);
      item->mutable_peer_id()->set_version(c.version);
      for (auto peer : c.connected_peers) item->add_connected_peer_ids(peer);
      estimate += 4 * c.connected_peers.size() + 8;
    };
    for (const auto& [p, c] : db.conn_map) {
      if (last != SyncRouteSession::kNever && wall_ns(c.last_update) < last) break;
      if (session->dst_has_conn_info_version(p, c.version)) continue;
      if (!service.is_reachable(p)) {
        withheld[p] = c.version;
        continue;
      }
      add(p, c);
    }
    for (auto it = withheld.begin(); it != withheld.end();) {
      const auto* c = db.conn_map.find(it->first);
      if (!c || session->dst_has_conn_info_version(it->first, it->second)) {
        it = withheld.erase(it);
        continue;
      }
      if (service.is_reachable(it->first)) {
        bool listed = false;
        for (const auto& i : conn_list.peer_conn_infos()) listed = listed || i.peer_id().peer_id() == it->first;
        if (!listed) add(it->first, *c);
      }
      ++it;
    }
  }
  std::optional<peer_rpc::RouteConnBitmap> bitmap;
  bool send_list = false;
  if (conn_list.peer_conn_infos_size() > 0) {
    std::lock_guard lock(service.cached_local_conn_map_mutex);
    const auto& cached = service.cached_local_conn_map;
    if (dst_supports_list &&
        estimate < cached.bitmap().size() + 8 * static_cast<std::size_t>(cached.peer_ids_size())) {
      send_list = true;
    } else {
      bitmap = cached;
    }
  }

  peer_rpc::RouteForeignNetworkInfos foreign;
  const auto mono_now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(service.clock().now().time_since_epoch()).count();
  db.foreign_network.for_each([&](const ForeignNetworkKey& k, const peer_rpc::ForeignNetworkRouteInfoEntry& e) {
    if (e.version() == 0 || k.peer_id == dst_peer_id) return;
    if (auto saved = session->dst_saved_foreign_network_versions.get(k)) {
      saved->touch_time->store(mono_now);
      if (saved->version->load() >= e.version()) return;
    }
    auto* info = foreign.add_infos();
    *info->mutable_key() = k.message();
    *info->mutable_value() = e;
  });

  const bool has_peer_infos = peer_infos.items_size() > 0;
  const bool has_conn = send_list || bitmap.has_value();
  const bool has_foreign = foreign.infos_size() > 0;
  if (!has_peer_infos && !has_conn && !has_foreign && !session->need_sync_initiator_info.load() &&
      !(periodic_resync_due && session->we_are_initiator.load()))
    co_return SyncPass::Idle;

  session->need_sync_initiator_info.store(false);
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(service.my_peer_id);
  request.set_my_session_id(session->my_session_id.load());
  request.set_is_initiator(session->we_are_initiator.load());
  if (has_peer_infos) *request.mutable_peer_infos() = peer_infos;
  if (send_list) *request.mutable_conn_peer_list() = conn_list;
  if (bitmap) *request.mutable_conn_bitmap() = *bitmap;
  if (has_foreign) *request.mutable_foreign_network_infos() = foreign;
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget,
                        "sync_route request need send to peer. my_id " + std::to_string(service.my_peer_id) +
                            ", dst_peer_id: " + std::to_string(dst_peer_id) +
                            ", peer_infos: " + std::to_string(peer_infos.items_size()) +
                            ", conn_info: " + (send_list ? "list" : bitmap ? "bitmap" : "None") +
                            ", synced_route_info: " + db.debug() + " session: " + session->session_line(),
                        {{"foreign_network", std::to_string(foreign.infos_size())}});

  proto::BaseController controller;
  controller.timeout_ms = 3000;
  {
    // Forward every record as its origin wrote it, unknown fields included.
    proto::DynamicMessage raw_request(proto::sync_route_info_request_descriptor());
    peer_rpc::SyncRouteInfoRequest without_infos = request;
    without_infos.clear_peer_infos();
    (void)proto::dynamic_message_merge(raw_request, proto::encode(without_infos));
    if (has_peer_infos) {
      proto::DynamicMessage items(proto::route_peer_infos_descriptor());
      for (const auto& info : peer_infos.items()) {
        proto::DynamicMessage item(proto::route_peer_info_descriptor());
        auto raw = db.raw_peer_infos.get(info.peer_id());
        if (raw && *raw) {
          (void)proto::dynamic_message_merge(item, (*raw)->encode());
        } else {
          (void)proto::transcode_to_dynamic(item, info);
        }
        items.add_message_field("items", std::move(item));
      }
      raw_request.set_message_field("peer_infos", std::move(items));
    }
    controller.set_raw_input(raw_request.encode());
  }
  guard.unlock();

  auto scoped = std::make_shared<rpc::ScopedRpcClient>(peer_rpc.client().scoped(
      service.my_peer_id, dst_peer_id, service.global_ctx->config().get_network_identity().network_name));
  peer_rpc::OspfRouteRpcClient client(scoped);
  auto result = co_await client.sync_route_info(controller, peer_rpc::SyncRouteInfoRequest{});
  auto relock = co_await session->lock.lock();
  if (result && !result->has_error()) {
    session->rpc_tx_count.fetch_add(1);
    session->dst_is_initiator.store(result->is_initiator());
    session->note_dst_session_id(result->session_id());
    if (has_peer_infos) session->raise_saved_peer_info_versions(peer_infos, dst_peer_id);
    if (send_list) session->raise_saved_conn_info_versions(conn_list, dst_peer_id);
    if (bitmap) session->raise_saved_conn_info_versions(*bitmap, dst_peer_id);
    if (has_foreign) session->raise_saved_foreign_network_versions(foreign, dst_peer_id);
    if (clock_went_back) {
      session->last_sync_succ_timestamp.store(cut_off);
    } else {
      session->advance_last_sync(cut_off);
    }
    co_return SyncPass::Sent;
  }
  if (result && result->error() == peer_rpc::DuplicatePeerId) {
    if (!service.global_ctx->get_feature_flags().is_public_server()) co_return SyncPass::DuplicatePeerId;
  } else {
    // A neighbour that left while its pass was under way (its session is no longer the table's) cannot answer: that
    // is how a peer goes, not a failure, and the session's task ends with this pass.
    const auto current = service.sessions.get(dst_peer_id);
    const bool left = !current || *current != session;
    // A neighbour that answers "stopped" is going away itself (or does not count this node as its neighbour yet,
    // or any more): as normal as its leaving, and the next pass asks again.
    const bool said_stopped = result && result->error() == peer_rpc::Stopped;
    velmora::log::event(left ? Level::Debug : said_stopped ? Level::Info : Level::Error, kRouteLogTarget,
                        "sync_route_info failed",
                        {{"ret", result ? "Ok(error " + std::to_string(result->error()) + ")" : "Err"},
                         {"my_peer_id", std::to_string(service.my_peer_id)},
                         {"dst_peer_id", std::to_string(dst_peer_id)},
                         {"e", result ? std::string() : result.error().message()}});
    session->need_sync_initiator_info.store(true);
  }
  co_return SyncPass::Failed;
}

boost::asio::awaitable<void> session_task(std::weak_ptr<rpc::PeerRpcManager> weak_rpc,
                                          std::weak_ptr<PeerRouteServiceImpl> weak_service, std::uint32_t dst_peer_id,
                                          velmora::async::BroadcastReceiver<SyncNow> sync_now) {
  std::uint64_t backoff_ms = 50;
  velmora::async::Clock* clock = nullptr;
  velmora::async::MonoTime last_resync{}, last_purge{};
  for (;;) {
    auto service = weak_service.lock();
    auto peer_rpc = weak_rpc.lock();
    if (!service || !peer_rpc) co_return;
    if (!clock) {
      clock = &service->clock();
      last_resync = last_purge = clock->now();
    }
    const auto now = clock->now();
    const bool periodic = std::chrono::duration_cast<std::chrono::seconds>(now - last_resync).count() > 10;
    if (periodic) last_resync = now;
    const auto pass = co_await run_sync_pass(*service, *peer_rpc, dst_peer_id, periodic);
    if (pass == SyncPass::DuplicatePeerId) {
      velmora::log::event(Level::Error, kRouteLogTarget, "duplicate peer id",
                          {{"my_peer_id", std::to_string(service->my_peer_id)},
                           {"dst_peer_id", std::to_string(dst_peer_id)}});
      co_return;
    }
    // Only failures slow a session down. A pass that was answered is followed by a short pause that gathers the
    // changes of a burst into the next request; doubling after every answered pass as well would make a change
    // wait seconds at each hop of a long path while the sessions are busy passing the previous ones on.
    if (pass == SyncPass::Failed) {
      service.reset();
      peer_rpc.reset();
      co_await clock->sleep_for(std::chrono::milliseconds(backoff_ms));
      backoff_ms = std::min<std::uint64_t>(backoff_ms * 2, 5000);
      continue;
    }
    if (pass == SyncPass::Sent) {
      service.reset();
      peer_rpc.reset();
      backoff_ms = backoff_ms / 2 >= 51 ? backoff_ms / 2 : 50;
      co_await clock->sleep_for(kAnsweredPassPause);
      continue;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(clock->now() - last_purge).count() > 60) {
      last_purge = clock->now();
      if (auto s = service->sessions.get(dst_peer_id)) (*s)->purge_untouched_saved_versions();
    }
    service.reset();
    peer_rpc.reset();
    backoff_ms = backoff_ms / 2 >= 51 ? backoff_ms / 2 : 50;
    // Start waiting from the channel's current end: what arrived during the pass is dropped.
    for (;;) {
      auto pending = sync_now.try_recv();
      if (!pending && pending.error().code != velmora::async::RecvErrc::lagged) break;
    }
    // The timer wins this race nearly every second on a quiet mesh: the wait it cancels ends without an exception.
    auto woken = co_await velmora::async::select(sync_now.recv_or_cancelled(),
                                                 clock->sleep_until_next_tick(std::chrono::seconds(1)));
    if (woken.index() == 0) {
      const auto& got = std::get<0>(woken);
      if (!got) co_return;  // the session itself was cancelled
      if (!*got && got->error().code == velmora::async::RecvErrc::closed) {
        velmora::log::event(Level::Debug, kRouteLogTarget, "session_task sync_now recv failed, ospf route may exit",
                            {{"e", std::string(got->error().message())}});
        co_return;
      }
    }
  }
}

proto::RpcTask<peer_rpc::SyncRouteInfoResponse> OspfRouteResponder::sync_route_info(
    proto::BaseController controller, peer_rpc::SyncRouteInfoRequest request) {
  co_return co_await manager_.sync_route_info(std::move(controller), std::move(request));
}

}  // namespace tarnwick::peers
