// Named first: they refer to the protocol's `common` / `acl` packages from inside the node's namespace.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/credential_manager/credential_proofs.hpp"

#include "tarnwick/peers/relay_peer_map.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::relay_peer_map";
constexpr std::size_t kRelayNoiseBufferSize = 4096;

CommonError route_error(std::string text) { return CommonError::RouteError{std::move(text)}; }

CommonError anyhow(std::string text) { return CommonError::DynamicError{common::error_from_text(std::move(text))}; }

template <class T>
CommonResult<T> route_failure(std::string text) {
  return velmora::err(route_error(std::move(text)));
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool same_uuid(const ::common::UUID& a, const ::common::UUID& b) {
  return a.part1() == b.part1() && a.part2() == b.part2() && a.part3() == b.part3() && a.part4() == b.part4();
}

::common::UUID fresh_uuid() { return proto::uuid_message(common::Uuid::new_v4().bytes); }

// The node's static key pair from its secure-mode settings.
CommonResult<noise::KeyPair> load_static_keys(const global_ctx::GlobalCtx& ctx) {
  const auto secure_mode = ctx.config().get_secure_mode();
  if (!secure_mode) return route_failure<noise::KeyPair>("secure mode config not set");
  auto priv = credential_manager::get_local_private_key(*secure_mode);
  if (!priv) return route_failure<noise::KeyPair>("invalid private key: " + priv.error().message());
  auto pub = credential_manager::get_local_public_key(*secure_mode);
  if (!pub) return route_failure<noise::KeyPair>("invalid public key: " + pub.error().message());
  return noise::KeyPair(*priv, *pub);
}

// The static key that the route records for `peer_id` (any length; empty counts as none).
boost::asio::awaitable<CommonResult<std::string>> expected_static_key(PeerMap& peer_map, std::uint32_t peer_id) {
  auto info = co_await peer_map.get_route_peer_info(peer_id);
  if (!info) co_return route_failure<std::string>("route peer info not found");
  if (info->noise_static_pubkey().empty()) co_return route_failure<std::string>("remote static pubkey not found");
  co_return std::string(info->noise_static_pubkey());
}

std::optional<StaticKey> static_key_of(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  StaticKey key;
  std::memcpy(key.data(), bytes.data(), 32);
  return key;
}

template <class M>
CommonResult<M> read_relay_message(noise::HandshakeState& hs, const tunnel::ZCPacket& packet,
                                   tunnel::PacketType expected) {
  auto header = packet.peer_manager_header();
  if (!header) return route_failure<M>("packet without peer manager header");
  if (header->packet_type != static_cast<std::uint8_t>(expected)) return route_failure<M>("packet type mismatch");
  std::array<std::uint8_t, kRelayNoiseBufferSize> buffer;
  auto read = hs.read_message(packet.payload(), buffer);
  if (!read) return route_failure<M>("noise read msg failed: " + read.error().message());
  auto decoded = proto::decode<M>(text_of(std::span<const std::uint8_t>(buffer.data(), *read)));
  if (!decoded) return route_failure<M>("decode message failed: " + decoded.error().message());
  return std::move(decoded).value();
}

// Writes `record` as the next Noise message; the message bytes, or the failure under `what`.
CommonResult<std::vector<std::uint8_t>> write_relay_message(noise::HandshakeState& hs,
                                                            const google::protobuf::Message& record,
                                                            std::string_view what) {
  const std::string encoded = proto::encode(record);
  std::vector<std::uint8_t> buffer(kRelayNoiseBufferSize);
  auto written = hs.write_message(bytes_of(encoded), buffer);
  if (!written) return route_failure<std::vector<std::uint8_t>>(std::string(what) + written.error().message());
  buffer.resize(*written);
  return buffer;
}

noise::NoiseResult<noise::HandshakeState> relay_handshake_state(bool initiator, const noise::KeyPair& local,
                                                                std::optional<noise::Key> remote,
                                                                CommonResult<void>& parse_failure) {
  auto params = noise::parse_params(noise::kRelayProtocol);
  if (!params) {
    parse_failure = velmora::err(route_error("parse noise params failed: " + params.error().message()));
    return velmora::err(params.error());
  }
  noise::HandshakeConfig config;
  config.params = *params;
  config.initiator = initiator;
  config.prologue = noise::bytes_of_label(noise::kRelayPrologue);
  config.local_static = local;
  config.remote_static = remote;
  return noise::HandshakeState::create(std::move(config));
}

std::string policy_text(NextHopPolicy policy) { return std::string(to_string(policy)); }

}  // namespace

std::shared_ptr<RelayPeerMap> RelayPeerMap::create(std::shared_ptr<PeerMap> peer_map,
                                                   ForeignNetworkSenderPtr foreign_network_client,
                                                   global_ctx::GlobalCtxPtr global_ctx, std::uint32_t my_peer_id,
                                                   std::shared_ptr<PeerSessionStore> session_store,
                                                   boost::asio::any_io_executor ex) {
  return std::make_shared<RelayPeerMap>(std::move(peer_map), std::move(foreign_network_client), std::move(global_ctx),
                                        my_peer_id, std::move(session_store), std::move(ex));
}

namespace {

bool secure_mode_on(const global_ctx::GlobalCtx& ctx) {
  const auto secure = ctx.config().get_secure_mode();
  return secure && secure->enabled();
}

}  // namespace

RelayPeerMap::RelayPeerMap(std::shared_ptr<PeerMap> peer_map, ForeignNetworkSenderPtr foreign_network_client,
                           global_ctx::GlobalCtxPtr global_ctx, std::uint32_t my_peer_id,
                           std::shared_ptr<PeerSessionStore> session_store, boost::asio::any_io_executor ex)
    : control_counters_(ControlCounters::of(global_ctx->stats(), global_ctx->config().get_network_identity().network_name)),
      peer_map_(std::move(peer_map)), global_ctx_(std::move(global_ctx)), session_store_(std::move(session_store)),
      foreign_network_client_(std::move(foreign_network_client)), my_peer_id_(my_peer_id),
      secure_mode_enabled_(secure_mode_on(*global_ctx_)),
      network_name_(global_ctx_->config().get_network_identity().network_name), executor_(std::move(ex)) {}

RelayPeerMap::~RelayPeerMap() = default;

SessionKey RelayPeerMap::session_key(std::uint32_t peer_id) const { return SessionKey{peer_id, network_name_}; }

void RelayPeerMap::touch(std::uint32_t peer_id) {
  const auto now = global_ctx_->clock().now();
  if (peer_states_.update(peer_id, [&](RelayPeerState& state) { state.last_active = now; })) return;
  (void)peer_states_.get_or_insert_with(peer_id, [&] { return RelayPeerState{now, std::nullopt}; });
}

void RelayPeerMap::drop_queue(std::uint32_t peer_id) {
  auto queue = pending_packets_.remove(peer_id);
  if (!queue) return;
  std::deque<PendingRelayPacket> dropped;
  std::lock_guard lock((*queue)->mutex);
  (*queue)->closed = true;
  dropped.swap((*queue)->packets);
}

void RelayPeerMap::mark_handshake_success(std::uint32_t peer_id) {
  const auto now = global_ctx_->clock().now();
  if (peer_states_.update(peer_id, [](RelayPeerState& state) { state.retry_after.reset(); })) return;
  (void)peer_states_.get_or_insert_with(peer_id, [&] { return RelayPeerState{now, std::nullopt}; });
  peer_states_.update(peer_id, [](RelayPeerState& state) { state.retry_after.reset(); });
}

CommonResult<PeerSessionPtr> RelayPeerMap::get_or_start_session(std::uint32_t dst, NextHopPolicy policy) {
  if (auto session = session_store_->get_session(session_key(dst))) return session;
  auto semaphore =
      handshake_locks_.get_or_insert_with(dst, [] { return std::make_shared<velmora::async::Semaphore>(1); });
  if (auto permit = semaphore->try_acquire()) {
    tasks_started_.fetch_add(1);
    // The permit must go back before its semaphore may go (members end in reverse order), also when the task's
    // frame is destroyed unfinished.
    struct Held {
      std::shared_ptr<velmora::async::Semaphore> semaphore;
      velmora::async::Semaphore::Permit permit;
    };
    velmora::async::spawn_detached(
        executor_,
        [](std::shared_ptr<RelayPeerMap> self, std::unique_ptr<Held> held, std::uint32_t peer,
           NextHopPolicy how) -> boost::asio::awaitable<void> {
          // The caller queues its packet after this returns: let it do so before the task looks at the queue.
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          auto result = co_await self->handshake_session(peer, how);
          if (velmora::log::enabled(velmora::log::Level::Debug, kLogTarget)) {
            velmora::log::event(velmora::log::Level::Debug, kLogTarget, "handshake_session",
                                {{"dst_peer_id", std::to_string(peer)},
                                 {"policy", policy_text(how)},
                                 {"return", result ? std::string("Ok(())") : result.error().message()}});
          }
          held.reset();
        }(shared_from_this(), std::make_unique<Held>(Held{semaphore, std::move(*permit)}), dst, policy),
        "relay handshake");
  }
  return route_failure<PeerSessionPtr>("relay handshake in progress");
}

boost::asio::awaitable<CommonResult<void>> RelayPeerMap::handshake_session(std::uint32_t dst, NextHopPolicy policy) {
  if (auto session = session_store_->get_session(session_key(dst))) {
    co_await flush_pending_packets(std::move(session), dst);
    co_return CommonResult<void>{};
  }
  auto& clock = global_ctx_->clock();
  if (auto state = peer_states_.get(dst); state && state->retry_after && clock.now() < *state->retry_after) {
    drop_queue(dst);
    co_return velmora::err(route_error("relay handshake backoff"));
  }
  // Any node can name any id as the sender of a protected packet for this node, and each one asks for a handshake
  // towards that sender. Towards a peer the route has no record of no attempt can succeed (its key is unknown):
  // none is made and nothing of the peer is kept, so a stream of made-up ids leaves no tasks waiting out back-offs
  // and no per-peer entries until eviction.
  if (!co_await peer_map_->get_route_peer_info(dst)) {
    drop_queue(dst);
    (void)peer_states_.remove(dst);
    (void)handshake_locks_.remove(dst);
    co_return velmora::err(route_error("route peer info not found"));
  }
  std::optional<CommonError> last;
  for (int k = 0; k < kRelayHandshakeAttempts; ++k) {
    auto attempt = co_await handshake_session_once(dst, policy);
    if (velmora::log::enabled(velmora::log::Level::Debug, kLogTarget)) {
      velmora::log::event(velmora::log::Level::Debug, kLogTarget, "handshake_session_once",
                          {{"dst_peer_id", std::to_string(dst)},
                           {"policy", policy_text(policy)},
                           {"return", attempt ? std::string("Ok(..)") : attempt.error().message()}});
    }
    if (attempt) {
      mark_handshake_success(dst);
      co_await flush_pending_packets(std::move(attempt).value(), dst);
      co_return CommonResult<void>{};
    }
    last.emplace(std::move(attempt).error());
    const auto pause = kRelayRetryBase * (1 << k);
    const auto retry_after = clock.now() + pause;
    if (!peer_states_.update(dst, [&](RelayPeerState& state) { state.retry_after = retry_after; })) {
      (void)peer_states_.get_or_insert_with(dst, [&] { return RelayPeerState{clock.now(), retry_after}; });
      peer_states_.update(dst, [&](RelayPeerState& state) { state.retry_after = retry_after; });
    }
    if (k + 1 < kRelayHandshakeAttempts) co_await clock.sleep_for(pause);
  }
  drop_queue(dst);
  co_return velmora::err(std::move(*last));
}

boost::asio::awaitable<CommonResult<PeerSessionPtr>> RelayPeerMap::handshake_session_once(std::uint32_t dst,
                                                                                         NextHopPolicy policy) {
  using R = CommonResult<PeerSessionPtr>;
  const SessionKey key = session_key(dst);
  auto local = load_static_keys(*global_ctx_);
  if (!local) co_return velmora::err(std::move(local).error());
  auto expected = co_await expected_static_key(*peer_map_, dst);
  if (!expected) co_return velmora::err(std::move(expected).error());
  const std::optional<StaticKey> responder_key = static_key_of(*expected);

  CommonResult<void> parse_failure;
  std::optional<noise::Key> remote;
  if (responder_key) remote = *responder_key;
  auto state = relay_handshake_state(true, *local, remote, parse_failure);
  if (!parse_failure) co_return velmora::err(std::move(parse_failure).error());
  if (!state) co_return route_failure<PeerSessionPtr>("build initiator failed: " + state.error().message());
  noise::HandshakeState hs = std::move(state).value();

  const std::string algorithm = global_ctx_->get_flags().encryption_algorithm();
  peer_rpc::RelayNoiseMsg1Pb msg1;
  msg1.set_version(1);
  if (auto live = session_store_->get_session(key)) msg1.set_a_session_generation(live->datagram().session_generation());
  *msg1.mutable_a_conn_id() = fresh_uuid();
  msg1.set_client_encryption_algorithm(algorithm);
  auto message = write_relay_message(hs, msg1, "noise write msg1 failed: ");
  if (!message) co_return velmora::err(std::move(message).error());

  auto [sender, receiver] = velmora::async::oneshot<RelayReply>();
  auto waiter = std::make_shared<Waiter>(std::move(sender));
  (void)pending_handshakes_.insert(dst, waiter);
  auto is_ours = [&](const std::shared_ptr<Waiter>& w) { return w == waiter; };
  auto sent = co_await send_handshake_packet(*message, dst, tunnel::PacketType::RelayHandshake, policy);
  if (!sent) {
    (void)pending_handshakes_.remove_if(dst, is_ours);
    co_return velmora::err(std::move(sent).error());
  }
  waiter.reset();  // the map holds the only sending end: whoever removes it ends this wait

  auto reply = co_await velmora::async::timeout(global_ctx_->clock(), kRelayHandshakeWait, receiver.recv());
  if (!reply) {
    receiver.close();
    (void)pending_handshakes_.remove_if(dst, [](const std::shared_ptr<Waiter>& w) { return w->is_closed(); });
    co_return route_failure<PeerSessionPtr>("relay handshake timeout");
  }
  if (!*reply) co_return route_failure<PeerSessionPtr>("relay handshake canceled");
  RelayReply delivered = std::move(*reply).value();
  tunnel::ZCPacket packet = std::move(delivered.packet);
  // Whatever follows, the receive path is released when this attempt ends (the signal goes with the frame).
  velmora::async::OneshotSender<bool> applied = std::move(delivered.applied);

  auto msg2 = read_relay_message<peer_rpc::RelayNoiseMsg2Pb>(hs, packet, tunnel::PacketType::RelayHandshakeAck);
  if (!msg2) co_return velmora::err(std::move(msg2).error());
  if (!msg2->has_a_conn_id_echo() || !same_uuid(msg2->a_conn_id_echo(), msg1.a_conn_id())) {
    co_return route_failure<PeerSessionPtr>("relay msg2 conn_id_echo mismatch");
  }
  const auto action = session_action_of(static_cast<std::uint32_t>(msg2->action()));
  if (!action) co_return route_failure<PeerSessionPtr>("invalid session action");
  std::optional<RootKey> root_key;
  if (msg2->has_root_key_32() && msg2->root_key_32().size() == 32) {
    RootKey k;
    std::memcpy(k.data(), msg2->root_key_32().data(), 32);
    root_key = k;
  }
  auto session = session_store_->apply_initiator_action(key, *action, msg2->b_session_generation(), root_key,
                                                        msg2->initial_epoch(), algorithm,
                                                        msg2->server_encryption_algorithm(), responder_key);
  if (!session) co_return route_failure<PeerSessionPtr>(session.error().message());
  (void)applied.send(true);
  co_return R(std::move(session).value());
}

boost::asio::awaitable<CommonResult<void>> RelayPeerMap::handle_handshake_as_responder(tunnel::ZCPacket packet) {
  auto header = packet.peer_manager_header();
  if (!header) co_return velmora::err(route_error("packet without header"));
  const std::uint32_t from = header->from_peer_id;
  control_counters_.bytes_rx.add(packet.size());
  control_counters_.packets_rx.inc();
  if (header->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::RelayHandshakeAck)) {
    if (auto waiter = pending_handshakes_.remove(from)) {
      auto [applied, done] = velmora::async::oneshot<bool>();
      if ((*waiter)->send(RelayReply{std::move(packet), std::move(applied)})) (void)co_await done.recv();
    }
    co_return CommonResult<void>{};
  }
  if (header->packet_type != static_cast<std::uint8_t>(tunnel::PacketType::RelayHandshake)) {
    co_return CommonResult<void>{};
  }
  VELMORA_LOG_DEBUG(kLogTarget, "handle_relay_msg1 from {}", from);
  co_return co_await answer_msg1(std::move(packet), from);
}

boost::asio::awaitable<CommonResult<void>> RelayPeerMap::answer_msg1(tunnel::ZCPacket packet, std::uint32_t from) {
  auto local = load_static_keys(*global_ctx_);
  if (!local) co_return velmora::err(std::move(local).error());
  CommonResult<void> parse_failure;
  auto state = relay_handshake_state(false, *local, std::nullopt, parse_failure);
  if (!parse_failure) co_return parse_failure;
  if (!state) co_return velmora::err(route_error("build responder failed: " + state.error().message()));
  noise::HandshakeState hs = std::move(state).value();

  auto msg1 = read_relay_message<peer_rpc::RelayNoiseMsg1Pb>(hs, packet, tunnel::PacketType::RelayHandshake);
  if (!msg1) co_return velmora::err(std::move(msg1).error());
  const std::optional<noise::Key>& revealed = hs.remote_static();
  auto expected = co_await expected_static_key(*peer_map_, from);
  if (!expected) co_return velmora::err(std::move(expected).error());
  const std::size_t got = revealed ? revealed->size() : 0;
  if (!revealed || expected->size() != got || std::memcmp(expected->data(), revealed->data(), got) != 0) {
    co_return velmora::err(route_error(fmt::format(
        "responder: initiator static pubkey mismatch for peer {}, expected {} bytes, got {} bytes", from,
        expected->size(), got)));
  }

  // The race rule runs once msg1 is authenticated: a forged msg1 must not cancel our own attempt.
  if (pending_handshakes_.contains(from)) {
    const std::vector<velmora::log::Field> fields{{"remote_peer_id", std::to_string(from)},
                                                  {"my_peer_id", std::to_string(my_peer_id_)}};
    if (from >= my_peer_id_) {
      velmora::log::event(velmora::log::Level::Debug, kLogTarget,
                          "bidirectional handshake race: keeping initiator role due to smaller peer_id", fields);
      co_return velmora::err(route_error("bidirectional handshake race: we are initiator"));
    }
    velmora::log::event(velmora::log::Level::Debug, kLogTarget,
                        "bidirectional handshake race: yielding initiator role to smaller peer_id", fields);
    (void)pending_handshakes_.remove(from);
  }

  const std::string algorithm = global_ctx_->get_flags().encryption_algorithm();
  std::optional<std::uint32_t> claimed;
  if (msg1->has_a_session_generation()) claimed = msg1->a_session_generation();
  std::optional<StaticKey> initiator_key;
  if (revealed) initiator_key = static_key_of(text_of(*revealed));
  auto upsert = session_store_->upsert_responder_session(session_key(from), claimed, algorithm,
                                                         msg1->client_encryption_algorithm(), initiator_key);
  if (!upsert) co_return velmora::err(route_error(upsert.error().message()));

  peer_rpc::RelayNoiseMsg2Pb msg2;
  msg2.set_action(static_cast<peer_rpc::PeerConnSessionActionPb>(static_cast<int>(upsert->action)));
  msg2.set_b_session_generation(upsert->b_session_generation);
  if (upsert->root_key_32) {
    msg2.set_root_key_32(std::string(reinterpret_cast<const char*>(upsert->root_key_32->data()), 32));
  }
  msg2.set_initial_epoch(upsert->initial_epoch);
  *msg2.mutable_b_conn_id() = fresh_uuid();
  if (msg1->has_a_conn_id()) *msg2.mutable_a_conn_id_echo() = msg1->a_conn_id();
  msg2.set_server_encryption_algorithm(algorithm);
  auto message = write_relay_message(hs, msg2, "noise write msg2 failed: ");
  if (!message) co_return velmora::err(std::move(message).error());

  mark_handshake_success(from);
  auto sent = co_await send_handshake_packet(*message, from, tunnel::PacketType::RelayHandshakeAck,
                                             NextHopPolicy::LeastHop);
  if (!sent) co_return sent;
  co_await flush_pending_packets(upsert->session, from);
  co_return CommonResult<void>{};
}

boost::asio::awaitable<void> RelayPeerMap::flush_pending_packets(PeerSessionPtr session, std::uint32_t dst) {
  auto queue = pending_packets_.remove(dst);
  if (!queue) co_return;
  std::deque<PendingRelayPacket> packets;
  {
    std::lock_guard lock((*queue)->mutex);
    (*queue)->closed = true;
    packets.swap((*queue)->packets);
  }
  if (packets.empty()) co_return;
  velmora::log::event(velmora::log::Level::Debug, kLogTarget, "flushing pending packets after relay handshake",
                      {{"dst_peer_id", std::to_string(dst)}, {"count", std::to_string(packets.size())}});
  const std::uint8_t dir = direction_of(my_peer_id_, dst);
  for (auto& pending : packets) {
    if (!session || session->is_invalid()) continue;
    if (!session->encrypt_packet(dir, pending.packet)) continue;
    (void)co_await send_via_next_hop(std::move(pending.packet), dst, pending.policy);
  }
}

boost::asio::awaitable<CommonResult<void>> RelayPeerMap::send_via_next_hop(tunnel::ZCPacket packet, std::uint32_t dst,
                                                                          NextHopPolicy policy) {
  auto hop = co_await peer_map_->get_gateway_peer_id(dst, policy);
  if (!hop) co_return velmora::err(route_error("next hop not found in route for peer " + std::to_string(dst)));
  const std::uint32_t gateway = *hop;
  if (gateway == peer_map_->my_peer_id() || peer_map_->get_peer(gateway)) {
    co_return co_await peer_map_->send_msg_directly(std::move(packet), gateway);
  }
  if (foreign_network_client_) co_return co_await foreign_network_client_->send_msg(std::move(packet), gateway);
  co_return velmora::err(route_error("next hop not found in direct peer map: " + std::to_string(gateway)));
}

boost::asio::awaitable<CommonResult<void>> RelayPeerMap::send_handshake_packet(std::span<const std::uint8_t> message,
                                                                              std::uint32_t dst,
                                                                              tunnel::PacketType type,
                                                                              NextHopPolicy policy) {
  tunnel::ZCPacket packet = tunnel::ZCPacket::from_payload(message);
  packet.fill_peer_manager_header(my_peer_id_, dst, type);
  const std::size_t len = packet.size();
  auto sent = co_await send_via_next_hop(std::move(packet), dst, policy);
  if (!sent) co_return sent;
  control_counters_.bytes_tx.add(len);
  control_counters_.packets_tx.inc();
  co_return sent;
}

boost::asio::awaitable<CommonResult<void>> RelayPeerMap::send_msg(tunnel::ZCPacket packet, std::uint32_t dst,
                                                                 NextHopPolicy policy) {
  touch(dst);
  if (!secure_mode_enabled_) co_return co_await send_via_next_hop(std::move(packet), dst, policy);
  auto session = get_or_start_session(dst, policy);
  if (session) {
    PeerSessionPtr s = std::move(session).value();
    if (s->is_invalid()) co_return velmora::err(route_error("session invalidated"));
    auto encrypted = s->encrypt_packet(direction_of(my_peer_id_, dst), packet);
    if (!encrypted) co_return velmora::err(route_error(encrypted.error().message()));
    co_return co_await send_via_next_hop(std::move(packet), dst, policy);
  }
  // A queue that left the map meanwhile (flushed or dropped) is closed; the packet then goes into a new one.
  for (;;) {
    auto queue = pending_packets_.get_or_insert_with(dst, [] { return std::make_shared<PendingQueue>(); });
    std::lock_guard lock(queue->mutex);
    if (queue->closed) continue;
    if (queue->packets.size() < kMaxPendingRelayPackets) queue->packets.push_back({std::move(packet), policy});
    break;
  }
  // A handshake that ended between the lookup above and the append has flushed already: send what waits now.
  if (auto late = session_store_->get_session(session_key(dst))) co_await flush_pending_packets(std::move(late), dst);
  co_return CommonResult<void>{};
}

CommonResult<bool> RelayPeerMap::decrypt_relay_packet(tunnel::ZCPacket& packet) {
  if (!secure_mode_enabled_) return false;
  auto header = packet.peer_manager_header();
  if (!header) return velmora::err(route_error("packet without header"));
  const std::uint32_t from = header->from_peer_id;
  if (auto session = session_store_->get_session(session_key(from))) {
    touch(from);
    if (session->is_invalid()) return velmora::err(anyhow("session invalidated"));
    // The sender's id is only what the header says: a packet failing its tag leaves the session as it was.
    auto opened = session->decrypt_packet(direction_of(from, my_peer_id_), packet, FailureCounting::NotCounted);
    if (!opened) return velmora::err(CommonError::DynamicError{opened.error().error});
    return true;
  }
  VELMORA_LOG_DEBUG(kLogTarget, "relay session not found for peer {}, try handshake", from);
  auto started = get_or_start_session(from, NextHopPolicy::LeastHop);
  if (started) return false;
  return velmora::err(std::move(started).error());
}

void RelayPeerMap::evict_stale_sessions() {
  const auto now = global_ctx_->clock().now();
  std::vector<std::uint32_t> stale;
  peer_states_.for_each([&](const std::uint32_t& id, const RelayPeerState& state) {
    if (state.last_active < now && now - state.last_active > kRelayIdleLimit) stale.push_back(id);
  });
  for (std::uint32_t id : stale) {
    (void)peer_states_.remove(id);
    (void)pending_handshakes_.remove(id);
    (void)handshake_locks_.remove(id);
    drop_queue(id);
  }
  auto shrink_roomy = [](auto& map) {
    auto room = map.room();
    if (room.buckets > room.entries + 16) map.shrink();
  };
  shrink_roomy(peer_states_);
  shrink_roomy(pending_handshakes_);
  shrink_roomy(handshake_locks_);
  shrink_roomy(pending_packets_);
}

std::optional<RelayPeerState> RelayPeerMap::peer_state(std::uint32_t peer_id) const {
  return peer_states_.get(peer_id);
}

std::size_t RelayPeerMap::pending_packet_count(std::uint32_t peer_id) const {
  auto queue = pending_packets_.get(peer_id);
  if (!queue) return 0;
  std::lock_guard lock((*queue)->mutex);
  return (*queue)->packets.size();
}

bool RelayPeerMap::has_pending_handshake(std::uint32_t peer_id) const { return pending_handshakes_.contains(peer_id); }

bool RelayPeerMap::has_handshake_lock(std::uint32_t peer_id) const { return handshake_locks_.contains(peer_id); }

}  // namespace tarnwick::peers
