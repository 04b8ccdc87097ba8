#include "tarnwick/peers/peer_conn.hpp"

#include "tarnwick/peers/receive_burst.hpp"

#include "tarnwick/tunnel/framed.hpp"

#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_conn";
constexpr std::size_t kPongSlots = 8;

bool is_relay_handshake(std::uint8_t type) {
  return tunnel::is_one_of(type, {tunnel::PacketType::RelayHandshake, tunnel::PacketType::RelayHandshakeAck});
}

// Whether a packet of the peer (not a ping or pong) may go on to the node. Its own id as the sender is always
// refused; under secure mode a packet for this node must come from the authenticated peer, unless it is a relay
// handshake or relay-protected (the relay map checks those).
std::optional<PeerConnDrop> sender_refusal(const SessionFilterState& filter, const tunnel::PeerManagerHeader& header) {
  const std::uint32_t me = filter.my_peer_id.load(std::memory_order_acquire);
  if (header.from_peer_id == me) return PeerConnDrop::OwnSender;
  if (!filter.enabled || header.to_peer_id != me) return std::nullopt;
  auto peer = filter.peer_id();
  if (peer && *peer == header.from_peer_id) return std::nullopt;
  if (is_relay_handshake(header.packet_type) || tunnel::header_has_flag(header, tunnel::FLAG_ENCRYPTED)) return std::nullopt;
  return PeerConnDrop::UnauthenticatedSender;
}

// One packet of the connection's receive loop by plain calls: a pong, the sender check and the packet channel's
// plain handling. What has to wait is left to the loop: `Rest` in `rest`, and the packet itself (untouched) for
// `Ping`, `Queue` and `Stop`.
struct ConnPacketStep {
  PacketSender& packet_channel;
  PongSender& pong_sender;
  ControlCounters& counters;
  SessionFilterState& filter;

  enum class Next {
    Done,     // taken by its own step (a pong, a refused sender)
    Handled,  // handled by the packet channel's plain calls
    Rest,   // handled up to `rest`, which the loop awaits before its next packet
    Ping,   // answered by the loop, which waits for room in the send queue
    Queue,  // the receive task is busy: the loop queues the packet, waiting for room
    Stop,   // no peer manager header: the loop ends
  };

  Next take(tunnel::ZCPacket& packet, PacketSender::Follow follow, ReceiveTurn::Rest& rest) {
    const std::uint8_t* header_bytes = packet.mut_peer_manager_header();
    if (!header_bytes) return Next::Stop;
    const std::uint8_t type = tunnel::header_packet_type(header_bytes);
    if (type == static_cast<std::uint8_t>(tunnel::PacketType::Ping)) return Next::Ping;
    if (type == static_cast<std::uint8_t>(tunnel::PacketType::Pong)) {
      counters.bytes_rx.add(packet.size());
      counters.packets_rx.inc();
      auto sent = pong_sender.send(std::make_shared<const tunnel::ZCPacket>(std::move(packet)));
      if (!sent) {
        velmora::log::event(velmora::log::Level::Error, kLogTarget, "peer conn send ctrl resp error",
                            {{"e", std::string(sent.error().message())}});
      }
      return Next::Done;
    }
    if (auto refusal = sender_refusal(filter, tunnel::PeerManagerHeader::decode(header_bytes))) {
      filter.drops.add(*refusal);
      return Next::Done;
    }
    // Handled by plain calls when the receive task is idle; only what has to wait is left.
    bool handled = false;
    {
      ReceiveBurst::Packet marked(follow == PacketSender::Follow::More);
      handled = packet_channel.send_now(packet, follow, rest);
    }
    if (!handled) return Next::Queue;
    return rest ? Next::Rest : Next::Handled;
  }
};

// The same step for a packet the stream's writer hands over while the loop waits on an empty stream (a lone
// datagram on the loop's own thread): taken right there, with no stop in the ring and no resumption of the loop
// unless a rest is left, which the loop then awaits first. The rest declines, for the loop to take the usual way.
class ConnPlainReader final : public tunnel::PlainPacketReader {
 public:
  explicit ConnPlainReader(ConnPacketStep& step) : step_(step) {}

  Took take(tunnel::ZCPacket& packet) override {
    ReceiveTurn::Rest rest;
    const ConnPacketStep::Next next = step_.take(packet, PacketSender::Follow::None, rest);
    ReceiveBurst::end();
    switch (next) {
      case ConnPacketStep::Next::Done:
      case ConnPacketStep::Next::Handled: return Took::Done;
      case ConnPacketStep::Next::Rest: rest_ = std::move(rest); return Took::WakeReader;
      default: return Took::Declined;
    }
  }
  bool holds_rest() const { return rest_.has_value(); }
  // What the last handed packet left to wait for, taken.
  ReceiveTurn::Rest take_rest() {
    ReceiveTurn::Rest rest = std::move(rest_);
    rest_.reset();
    return rest;
  }

 private:
  ConnPacketStep& step_;
  ReceiveTurn::Rest rest_;
};

// Withdraws the loop's plain reader from its stream, however the loop ends (its frame destroyed included).
struct PlainReaderOffer {
  tunnel::ZCPacketStream& stream;
  bool offered = false;
  ~PlainReaderOffer() {
    if (offered) stream.offer_plain_reader(nullptr, {});
  }
};

boost::asio::awaitable<void> recv_loop(tunnel::StreamPtr stream, tunnel::MpscTunnelSender sink,
                                       PacketSender packet_channel,
                                       std::shared_ptr<PeerConnCloseNotifier> close_notifier, PongSender pong_sender,
                                       ControlCounters counters, acl::TokenBucketPtr limiter,
                                       std::shared_ptr<SessionFilterState> filter) {
  velmora::log::event(velmora::log::Level::Info, kLogTarget, "start recving peer conn packet",
                      {{"conn_id", common::to_string(close_notifier->conn_id())}});
  ConnPacketStep step{packet_channel, pong_sender, counters, *filter};
  ConnPlainReader plain(step);
  PlainReaderOffer offer{*stream};
  // A rate limit takes its wait after every packet: that loop takes them all itself.
  if (!limiter) {
    const auto executor = co_await boost::asio::this_coro::executor;
    offer.offered = stream->offer_plain_reader(&plain, executor);
  }
  for (;;) {
    // A handed packet's rest comes before anything the stream holds.
    if (auto rest = plain.take_rest()) {
      co_await std::move(*rest);
      continue;
    }
    // A packet the stream holds already is taken by a plain call; only an empty stream is waited on, where it can
    // be by its bare wait (no frames of next() around it), then by a plain call again.
    tunnel::StreamItem item;
    std::optional<tunnel::ZCPacket> held = stream->try_next();
    if (!held) {
      // Nothing is held across a wait (the packet that ended the last burst may not have said so).
      ReceiveBurst::end();
      if (auto readable = stream->wait_readable()) {
        co_await std::move(*readable);
        // Woken for a handed packet's rest; otherwise the wake-up is the stream's hint (none: next() waits).
        if (plain.holds_rest()) continue;
        held = stream->try_next();
      }
    }
    if (held) {
      item.emplace(std::move(*held));
    } else {
      item = co_await stream->next();
    }
    if (!item) break;
    // More packets right behind this one in the stream: receive steps may hold their work for them.
    bool burst_goes_on = false;
    if (!*item) {
      velmora::log::event(velmora::log::Level::Error, kLogTarget, "peer conn recv error",
                          {{"error", item->error().debug()}});
      break;
    }
    tunnel::ZCPacket packet = std::move(*item).value();
    const std::size_t len = packet.size();
    // Whether another packet is right behind this one lets the receive path tell a burst from a lone packet.
    const auto follow = stream->holds_packet() ? PacketSender::Follow::More : PacketSender::Follow::None;
    ReceiveTurn::Rest rest;
    const ConnPacketStep::Next next = step.take(packet, follow, rest);
    if (next == ConnPacketStep::Next::Stop) {
      velmora::log::event(velmora::log::Level::Error, kLogTarget,
                          "unexpected packet: " + tunnel::debug_string(packet) + ", cannot decode peer manager hdr");
      break;
    }
    if (next == ConnPacketStep::Next::Ping) {
      tunnel::set_packet_type(packet.mut_peer_manager_header(), tunnel::PacketType::Pong);
      counters.bytes_rx.add(len);
      counters.packets_rx.inc();
      ReceiveBurst::end();
      auto sent = co_await sink.send(std::move(packet));
      if (sent) {
        counters.bytes_tx.add(len);
        counters.packets_tx.inc();
      } else {
        velmora::log::event(velmora::log::Level::Error, kLogTarget, "peer conn send req error",
                            {{"e", sent.error().debug()}});
      }
    } else if (next == ConnPacketStep::Next::Rest) {
      ReceiveBurst::end();
      co_await std::move(*rest);
    } else if (next == ConnPacketStep::Next::Queue) {
      ReceiveBurst::end();
      auto sent = co_await packet_channel.send(std::move(packet), follow);
      if (!sent) break;
    } else if (next == ConnPacketStep::Next::Handled) {
      burst_goes_on = follow == PacketSender::Follow::More;
    }
    if (!burst_goes_on || limiter) ReceiveBurst::end();
    if (limiter) co_await limiter->take(len);
  }
  ReceiveBurst::end();
  velmora::log::event(velmora::log::Level::Info, kLogTarget, "end recving peer conn packet");
  close_notifier->notify_closed();
}

boost::asio::awaitable<void> pinger_task(std::unique_ptr<PeerConnPinger> pinger,
                                         std::shared_ptr<PeerConnCloseNotifier> close_notifier) {
  co_await pinger->run_pingpong();
  velmora::log::event(velmora::log::Level::Warn, kLogTarget, "pingpong task exit",
                      {{"pingpong", pinger->debug_string()}});
  close_notifier->notify_closed();
  pinger.reset();
}

}  // namespace

PeerConnCloseNotifier::PeerConnCloseNotifier(PeerConnId conn_id)
    : conn_id_(conn_id), sender_(velmora::async::broadcast<PeerConnId>(1).first) {}

void PeerConnCloseNotifier::notify_closed() {
  std::optional<velmora::async::BroadcastSender<PeerConnId>> taken;
  std::lock_guard lock(mutex_);
  taken.swap(sender_);
  closed_.store(true, std::memory_order_release);
}

bool PeerConnCloseNotifier::is_closed() const { return closed_.load(std::memory_order_acquire); }

std::optional<velmora::async::BroadcastReceiver<PeerConnId>> PeerConnCloseNotifier::subscribe() {
  std::lock_guard lock(mutex_);
  if (!sender_) return std::nullopt;
  return sender_->subscribe();
}

ControlCounters ControlCounters::of(stats::StatsManager& stats, const std::string& network_name) {
  auto labels = stats::LabelSet().with_label_type(stats::LabelType::network_name(network_name));
  return ControlCounters{stats.get_counter(stats::MetricName::TrafficControlBytesTx, labels),
                         stats.get_counter(stats::MetricName::TrafficControlPacketsTx, labels),
                         stats.get_counter(stats::MetricName::TrafficControlBytesRx, labels),
                         stats.get_counter(stats::MetricName::TrafficControlPacketsRx, labels)};
}

PeerConn::PeerConn(std::uint32_t my_peer_id, global_ctx::GlobalCtxPtr global_ctx, std::optional<std::uint32_t> expected,
                   std::shared_ptr<PeerSessionStore> session_store, boost::asio::any_io_executor ex)
    : conn_id_(PeerConnId::new_v4()), my_peer_id_(my_peer_id), expected_peer_id_(expected),
      global_ctx_(std::move(global_ctx)), encryption_algorithm_(global_ctx_->get_flags().encryption_algorithm()),
      secure_mode_(global_ctx_->config().get_secure_mode()),
      filter_(std::make_shared<SessionFilterState>(my_peer_id, secure_mode_ && secure_mode_->enabled())),
      session_store_(std::move(session_store)), executor_(std::move(ex)),
      close_notifier_(std::make_shared<PeerConnCloseNotifier>(conn_id_)),
      pong_sender_(velmora::async::broadcast<PongPacket>(kPongSlots).first),
      tasks_(std::make_unique<velmora::async::ReapedTaskSet>(executor_)) {}

std::shared_ptr<PeerConn> PeerConn::create(std::uint32_t my_peer_id, global_ctx::GlobalCtxPtr global_ctx,
                                           tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> expected_peer_id,
                                           std::shared_ptr<PeerSessionStore> session_store,
                                           boost::asio::any_io_executor ex, ConnThread thread) {
  std::shared_ptr<PeerConn> conn(
      new PeerConn(my_peer_id, std::move(global_ctx), expected_peer_id, std::move(session_store), ex));
  conn->thread_ = thread;
  conn->tunnel_info_ = tunnel->info();
  if (conn->tunnel_info_) {
    const std::string& kind = conn->tunnel_info_->tunnel_type();
    if (kind == "tcp") conn->filter_->frame_limit = tunnel::kTcpFrameLimit;
    if (kind == "unix") conn->filter_->frame_limit = tunnel::kUnixFrameLimit;
  }
  auto [stream, sink] = tunnel->split();
  auto [filtered_stream, filtered_sink] = make_session_filter(std::move(stream), std::move(sink), conn->filter_);
  // The original tunnel object rides along with the filtered halves: it lives exactly as long as they do.
  std::shared_ptr<tunnel::Tunnel> original(std::move(tunnel));
  auto wrapped = std::make_unique<tunnel::TunnelWrapper>(std::move(filtered_stream), std::move(filtered_sink),
                                                         conn->tunnel_info_, original);
  conn->tunnel_ = std::make_unique<tunnel::MpscTunnel>(std::move(wrapped), std::nullopt, ex, conn->global_ctx_->clock());
  conn->sink_ = conn->tunnel_->get_sink();
  conn->recv_stream_ = conn->tunnel_->get_stream();
  return conn;
}

PeerConn::~PeerConn() {
  // A release closes first, so that everyone who waits on the close learns of it; then the tasks stop.
  close_notifier_->notify_closed();
  tasks_.reset();
}

void PeerConn::set_peer_id(std::uint32_t peer_id) {
  {
    std::lock_guard lock(state_mutex_);
    if (info_) return;
  }
  my_peer_id_.store(peer_id);
  filter_->my_peer_id.store(peer_id);
}

void PeerConn::release_session() {
  filter_->set_session(nullptr);
  std::lock_guard lock(state_mutex_);
  if (noise_result_) noise_result_->session.reset();
}

std::optional<std::uint32_t> PeerConn::peer_id() const {
  std::lock_guard lock(state_mutex_);
  if (!info_) return std::nullopt;
  return info_->my_peer_id();
}

std::optional<peer_rpc::HandshakeRequest> PeerConn::info() const {
  std::lock_guard lock(state_mutex_);
  return info_;
}

std::optional<NoiseHandshakeResult> PeerConn::noise_result() const {
  std::lock_guard lock(state_mutex_);
  return noise_result_;
}

std::optional<bool> PeerConn::is_client() const {
  std::lock_guard lock(state_mutex_);
  return is_client_;
}

void PeerConn::set_dialed_url(velmora::net::Url url) {
  std::lock_guard lock(state_mutex_);
  dialed_url_ = std::move(url);
}

config::NetworkIdentity PeerConn::get_network_identity() const {
  std::lock_guard lock(state_mutex_);
  config::NetworkIdentity id;
  if (!info_) return id;
  id.network_name = info_->network_name();
  if (info_->network_secret_digest().size() == 32) {
    config::SecretDigest digest;
    std::copy(info_->network_secret_digest().begin(), info_->network_secret_digest().end(), digest.begin());
    id.network_secret_digest = digest;
  }
  return id;
}

api::instance::PeerConnInfo PeerConn::get_conn_info() const {
  api::instance::PeerConnInfo out;
  out.set_conn_id(common::to_string(conn_id_));
  out.set_my_peer_id(my_peer_id());
  std::lock_guard lock(state_mutex_);
  if (info_) {
    out.set_peer_id(info_->my_peer_id());
    for (const auto& f : info_->features()) out.add_features(f);
    out.set_network_name(info_->network_name());
  }
  if (tunnel_info_) *out.mutable_tunnel() = *tunnel_info_;
  auto* stats = out.mutable_stats();
  const auto& t = *filter_->throughput;
  stats->set_rx_bytes(t.rx_bytes.load(std::memory_order_relaxed));
  stats->set_tx_bytes(t.tx_bytes.load(std::memory_order_relaxed));
  stats->set_rx_packets(t.rx_packets.load(std::memory_order_relaxed));
  stats->set_tx_packets(t.tx_packets.load(std::memory_order_relaxed));
  stats->set_latency_us(latency_window_->mean());
  out.set_loss_rate(static_cast<float>(loss_rate_percent_->load()) / 100.0f);
  out.set_is_client(is_client_.value_or(false));
  out.set_is_closed(close_notifier_->is_closed());
  if (noise_result_) {
    out.set_noise_local_static_pubkey(noise_result_->local_static_pubkey);
    out.set_noise_remote_static_pubkey(noise_result_->remote_static_pubkey);
    out.set_secure_auth_level(static_cast<peer_rpc::SecureAuthLevel>(noise_result_->secure_auth_level));
    out.set_peer_identity_type(static_cast<peer_rpc::PeerIdentityType>(noise_result_->peer_identity_type));
  }
  return out;
}

void PeerConn::start_recv_loop(PacketSender packet_channel, acl::TokenBucketPtr limiter) {
  auto guard = recv_stream_mutex_.try_lock();
  if (!guard || !recv_stream_) {
    velmora::log::event(velmora::log::Level::Error, kLogTarget, "receive loop started twice or during a handshake");
    return;
  }
  tunnel::StreamPtr stream = std::move(recv_stream_);
  const std::string network_name = info() ? info()->network_name() : std::string();
  // A loop on a worker runs the receive steps that may run on any thread itself, and hands the rest over.
  if (thread_ == ConnThread::Worker) packet_channel = packet_channel.on_worker();
  tasks_->spawn(recv_loop(std::move(stream), *sink_, std::move(packet_channel), close_notifier_, pong_sender_,
                          ControlCounters::of(global_ctx_->stats(), network_name), std::move(limiter), filter_),
                "peer conn recv loop");
}

void PeerConn::start_pingpong(std::function<bool()> lower_chance) {
  auto current = info();
  PingerParts parts{*sink_,
                    pong_sender_,
                    latency_window_,
                    loss_rate_percent_,
                    filter_->throughput,
                    ControlCounters::of(global_ctx_->stats(), current ? current->network_name() : std::string()),
                    my_peer_id(),
                    current ? current->my_peer_id() : 0};
  auto pinger = std::make_unique<PeerConnPinger>(std::move(parts), executor_, global_ctx_->clock(),
                                                 std::move(lower_chance));
  tasks_->spawn(pinger_task(std::move(pinger), close_notifier_), "pingpong");
}

std::string PeerConn::debug_string() const {
  std::lock_guard lock(state_mutex_);
  return "PeerConn { conn_id: " + common::to_string(conn_id_) + ", my_peer_id: " + std::to_string(my_peer_id()) +
         ", info: " + (info_ ? "Some(" + peers::debug_string(*info_) + ")" : "None") + " }";
}

}  // namespace tarnwick::peers
