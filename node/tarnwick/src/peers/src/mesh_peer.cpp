#include "tarnwick/peers/mesh_peer.hpp"

#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::mesh_peer";
constexpr std::size_t kCloseEventSlots = 10;
constexpr auto kDefaultConnReset = std::chrono::seconds(5);

std::string_view identity_name(std::int32_t type) {
  return to_string(static_cast<PeerIdentityType>(type));
}

CommonError secret_key_error(std::string text) { return CommonError::SecretKeyError{std::move(text)}; }

void shrink_if_spare(ConnTable& table, std::size_t spare) {
  auto room = table.room();
  if (room.buckets >= room.entries + spare) table.shrink();
}

boost::asio::awaitable<void> close_event_listener(velmora::async::Receiver<PeerConnId> events,
                                                  std::shared_ptr<velmora::async::Notifier> shutdown,
                                                  std::shared_ptr<MeshPeer::Shared> shared,
                                                  global_ctx::GlobalCtxPtr ctx, std::uint32_t peer_node_id) {
  for (;;) {
    auto next = co_await velmora::async::select(events.recv(), shutdown->wait());
    if (next.index() == 1) {
      events.close();
      velmora::log::event(velmora::log::Level::Warn, kLogTarget, "peer close event listener notified",
                          {{"peer_node_id", std::to_string(peer_node_id)}});
      continue;
    }
    auto& got = std::get<0>(next);
    if (!got) break;
    const PeerConnId id = *got;
    velmora::log::event(velmora::log::Level::Warn, kLogTarget, "notified that peer conn is closed",
                        {{"peer_node_id", std::to_string(peer_node_id)}, {"ret", common::to_string(id)}});
    auto removed = shared->conns.remove(id);
    if (!removed) continue;
    shared->conns_version.fetch_add(1, std::memory_order_acq_rel);
    ctx->issue_event(global_ctx::event::PeerConnRemoved{(*removed)->get_conn_info()});
    shrink_if_spare(shared->conns, 5);
    if (shared->conns.empty()) {
      shared->identity_type.store(-1);
      std::unique_lock lock(shared->key_mutex);
      shared->public_key.reset();
    }
  }
  velmora::log::event(velmora::log::Level::Info, kLogTarget,
                      "peer " + std::to_string(peer_node_id) + " close event listener exit");
}

boost::asio::awaitable<void> default_conn_reset(std::shared_ptr<MeshPeer::Shared> shared,
                                                velmora::async::Clock& clock) {
  for (;;) {
    co_await clock.sleep_until_next_tick(kDefaultConnReset);
    if (shared->conns.len() > 1) shared->has_default.store(false);
  }
}

boost::asio::awaitable<void> close_event_forwarder(std::shared_ptr<PeerConnCloseNotifier> notifier,
                                                   velmora::async::Sender<PeerConnId> events) {
  if (auto sub = notifier->subscribe()) (void)co_await sub->recv();
  auto sent = co_await events.send(notifier->conn_id());
  if (!sent) {
    velmora::log::event(velmora::log::Level::Warn, kLogTarget,
                        "failed to send close event: " + std::string(sent.error().message()),
                        {{"conn_id", common::to_string(notifier->conn_id())}});
  }
}

}  // namespace

acl::TokenBucketConfig recv_limit_config(std::uint64_t limit) {
  const std::uint64_t v = std::max<std::uint64_t>(limit, 8196);
  return acl::TokenBucketConfig{v, v, std::chrono::milliseconds(10)};
}

MeshPeer::MeshPeer(std::uint32_t peer_node_id, PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx,
                   boost::asio::any_io_executor ex)
    : peer_node_id_(peer_node_id), packet_sender_(std::move(packet_sender)), global_ctx_(std::move(global_ctx)),
      executor_(std::move(ex)), close_event_sender_(velmora::async::channel<PeerConnId>(1).first) {
  auto [sender, receiver] = velmora::async::channel<PeerConnId>(kCloseEventSlots);
  close_event_sender_ = std::move(sender);
  close_event_listener_ = velmora::async::spawn(
      executor_, close_event_listener(std::move(receiver), shutdown_notifier_, shared_, global_ctx_, peer_node_id_),
      "peer_close_event_listener");
  default_conn_reset_task_ =
      velmora::async::spawn(executor_, default_conn_reset(shared_, global_ctx_->clock()), "default_conn_reset");
}

MeshPeer::~MeshPeer() {
  std::vector<PeerConnPtr> remaining;
  shared_->conns.for_each([&](const PeerConnId&, const PeerConnPtr& c) { remaining.push_back(c); });
  for (const auto& c : remaining) {
    shared_->conns.remove(c->conn_id());
    shared_->conns_version.fetch_add(1, std::memory_order_acq_rel);
    global_ctx_->issue_event(global_ctx::event::PeerConnRemoved{c->get_conn_info()});
  }
  shutdown_notifier_->notify_one();
  velmora::log::event(velmora::log::Level::Info, kLogTarget, "peer " + std::to_string(peer_node_id_) + " drop");
  close_event_listener_.cancel();
  default_conn_reset_task_.cancel();
}

std::vector<PeerConnId> MeshPeer::conn_ids() const {
  std::vector<PeerConnId> ids;
  shared_->conns.for_each([&](const PeerConnId& id, const PeerConnPtr&) { ids.push_back(id); });
  return ids;
}

std::vector<PeerConnId> MeshPeer::directly_connected_conn_ids() const {
  std::vector<PeerConnId> ids;
  shared_->conns.for_each([&](const PeerConnId& id, const PeerConnPtr& c) {
    if (!c->is_closed() && !c->is_indirect()) ids.push_back(id);
  });
  return ids;
}

bool MeshPeer::has_open_conn() const {
  bool open = false;
  shared_->conns.for_each([&](const PeerConnId&, const PeerConnPtr& c) { open = open || !c->is_closed(); });
  return open;
}

std::optional<PeerConnId> MeshPeer::default_conn_id() const {
  if (!shared_->has_default.load()) return std::nullopt;
  std::lock_guard lock(shared_->default_mutex);
  return shared_->default_conn;
}

std::optional<std::string> MeshPeer::public_key() const {
  std::shared_lock lock(shared_->key_mutex);
  return shared_->public_key;
}

boost::asio::awaitable<CommonResult<void>> MeshPeer::add_peer_conn(PeerConnPtr conn) {
  auto noise = conn->noise_result();
  const std::int32_t type = static_cast<std::int32_t>(noise ? noise->peer_identity_type : PeerIdentityType::Admin);
  std::int32_t stored = -1;
  if (!shared_->identity_type.compare_exchange_strong(stored, type) && stored != type) {
    co_return velmora::err(secret_key_error("peer identity type mismatch. peer: " +
                                            std::string(identity_name(stored)) +
                                            ", conn: " + std::string(identity_name(type))));
  }
  api::instance::PeerConnInfo info = conn->get_conn_info();
  const std::string& key = info.noise_remote_static_pubkey();
  {
    std::unique_lock lock(shared_->key_mutex);
    if (!shared_->public_key) {
      shared_->public_key = key;
    } else if (*shared_->public_key != key) {
      co_return velmora::err(secret_key_error("peer public key mismatch. peer_id: " + std::to_string(peer_node_id_) +
                                              ", existing_len: " + std::to_string(shared_->public_key->size()) +
                                              ", new_len: " + std::to_string(key.size())));
    }
  }

  const auto flags = global_ctx_->get_flags();
  const bool own_network = info.network_name() == global_ctx_->config().get_network_identity().network_name;
  const std::uint64_t limit = own_network ? flags.instance_recv_bps_limit() : flags.foreign_relay_bps_limit();
  acl::TokenBucketPtr limiter;
  if (limit != kNoRecvLimit) {
    const std::string name = own_network ? std::string("instance:recv") : info.network_name() + ":recv";
    limiter = global_ctx_->token_buckets().token_bucket_for_name(executor_, name, recv_limit_config(limit));
  }
  conn->start_recv_loop(packet_sender_, std::move(limiter));
  conn->start_pingpong();
  shared_->conns.insert(conn->conn_id(), conn);
  shared_->conns_version.fetch_add(1, std::memory_order_acq_rel);
  velmora::async::spawn_detached(executor_, close_event_forwarder(conn->close_notifier(), close_event_sender_),
                                 "peer conn close forwarder");
  global_ctx_->issue_event(global_ctx::event::PeerConnAdded{std::move(info)});
  co_return velmora::Result<void, CommonError>{};
}

[[gnu::hot]] PeerConnPtr MeshPeer::choose_conn() {
  Shared& shared = *shared_;
  // The common case: the default is stored and the table has not changed since its entry was remembered.
  if (shared.has_default.load()) {
    std::lock_guard lock(shared.default_mutex);
    if (shared.default_version == shared.conns_version.load(std::memory_order_acquire)) {
      if (auto remembered = shared.default_entry.lock()) return remembered;
    }
  }
  // Read before the table: a change after this point leaves what is remembered below marked as stale.
  const std::uint64_t version = shared.conns_version.load(std::memory_order_acquire);
  PeerConnPtr chosen;
  if (auto id = default_conn_id()) {
    if (auto c = shared.conns.get(*id)) {
      chosen = *c;
      std::lock_guard lock(shared.default_mutex);
      if (shared.default_conn == *id) {
        shared.default_entry = chosen;
        shared.default_version = version;
      }
    }
  }
  if (!chosen) {
    std::optional<std::uint32_t> best;
    shared.conns.for_each([&](const PeerConnId& id, const PeerConnPtr& c) {
      const std::uint32_t latency = c->latency_window()->mean();
      if (best && latency >= *best) return;
      best = latency;
      chosen = c;
      std::lock_guard lock(shared.default_mutex);
      shared.default_conn = id;
      shared.default_entry = c;
      shared.default_version = version;
      shared.has_default.store(true);
    });
  }
  return chosen;
}

std::optional<CommonResult<void>> MeshPeer::try_send_msg_now(tunnel::ZCPacket& packet) {
  PeerConnPtr chosen = choose_conn();
  if (!chosen) return CommonResult<void>(velmora::err(CommonError::PeerNoConnectionError{peer_node_id_}));
  auto sent = chosen->sink().send_now_if_room(packet);
  if (!sent) return std::nullopt;
  if (!*sent) return CommonResult<void>(velmora::err(CommonError::TunnelError{std::move(*sent).error()}));
  return CommonResult<void>{};
}

boost::asio::awaitable<CommonResult<void>> MeshPeer::send_msg(tunnel::ZCPacket packet) {
  PeerConnPtr chosen = choose_conn();
  if (!chosen) co_return velmora::err(CommonError::PeerNoConnectionError{peer_node_id_});
  auto sent = co_await chosen->sink().send(std::move(packet));
  if (!sent) co_return velmora::err(CommonError::TunnelError{std::move(sent).error()});
  co_return velmora::Result<void, CommonError>{};
}

std::vector<api::instance::PeerConnInfo> MeshPeer::list_peer_conns() {
  std::vector<api::instance::PeerConnInfo> out;
  std::vector<PeerConnId> closed;
  shared_->conns.for_each([&](const PeerConnId& id, const PeerConnPtr& c) {
    if (c->is_closed()) {
      closed.push_back(id);
    } else {
      out.push_back(c->get_conn_info());
    }
  });
  for (const auto& id : closed) close_peer_conn(id);
  return out;
}

void MeshPeer::close_peer_conn(const PeerConnId& conn_id) {
  if (!close_event_sender_.try_send(conn_id)) {
    velmora::async::spawn_detached(
        executor_,
        [](velmora::async::Sender<PeerConnId> events, PeerConnId id) -> boost::asio::awaitable<void> {
          (void)co_await events.send(id);
        }(close_event_sender_, conn_id),
        "peer conn close report");
  }
}

}  // namespace tarnwick::peers
