#include "service/webrtc/stack_peer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "service/webrtc/answer_wait.hpp"
#include "service/webrtc/dcep.hpp"
#include "service/webrtc/dtls.hpp"
#include "service/webrtc/ice.hpp"
#include "service/webrtc/io_runtime.hpp"
#include "service/webrtc/sctp.hpp"
#include "service/webrtc/sdp_writer.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
constexpr auto kIceReleaseLimit = 5s;
constexpr auto kSilenceCheck = 250ms;
// What received messages may wait for the end of the ICE thread's turn: a long run of datagrams (libnice reads them
// in one go) gives its messages on in batches, so that a bulk transfer's reader, and the acknowledgements it sends,
// do not wait for the run to end.
constexpr std::size_t kHeldMessages = 64;
constexpr std::size_t kHeldBytes = 16'384;

// usrsctp's timers are process-wide: one ticker for every association.
void start_sctp_ticker() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto executor = webrtc_io_executor();
    if (!executor) return;
    velmora::async::spawn_detached(
        *executor,
        []() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await velmora::async::real_clock().sleep_for(10ms);
            SctpAssociation::tick(10);
          }
        }(),
        "webrtc-sctp-timers");
  });
}

}  // namespace

class StackChannel;

struct StackPeerConnection::Core : std::enable_shared_from_this<Core> {
  boost::asio::any_io_executor executor;
  StackSettings settings;
  DtlsIdentity identity;
  std::unique_ptr<IceAgent> ice;
  // SCTP packets go out through DTLS on the thread that made them (a sender, ICE's thread taking in
  // acknowledgements, the timer tick): handing them to the strand cost a thread wake-up per batch and measured
  // slower for bulk transfers as well as for single messages. So every call into `dtls` holds dtls_mutex (the
  // pointer itself is written on the strand only, under the lock as well), which keeps the packets in order.
  // Lock order: sctp_mutex, dtls_mutex, wire_mutex, the inbound queue's mutex.
  std::mutex dtls_mutex;
  std::unique_ptr<DtlsTransport> dtls;
  bool dtls_stopped = false;  // guarded by dtls_mutex
  // What DTLS wrote goes to ICE after the DTLS lock is let go: the sending thread's syscalls (which on a local
  // path also run the peer's receive) then no longer hold up the thread that has a datagram for DTLS, such as the
  // acknowledgements that open the way for more data. wire_mutex is taken before dtls_mutex is let go, so
  // datagrams still leave in the order DTLS wrote them.
  std::mutex wire_mutex;
  std::vector<velmora::Bytes> wire;  // guarded by dtls_mutex

  // With `lock` holding dtls_mutex: lets it go and sends what DTLS wrote meanwhile.
  void flush_wire(std::unique_lock<std::mutex>& lock) {
    if (wire.empty()) {
      lock.unlock();
      return;
    }
    std::vector<velmora::Bytes> out = std::exchange(wire, {});
    std::lock_guard sending(wire_mutex);
    lock.unlock();
    for (const auto& datagram : out) {
      if (ice) (void)ice->send(datagram);
    }
  }
  std::deque<velmora::Bytes> early_datagrams;  // from ICE before DTLS exists
  std::mutex sctp_mutex;                       // guards `sctp` against writers on other threads
  std::unique_ptr<SctpAssociation> sctp;
  std::optional<RemoteMedia> remote;
  bool dtls_client = false;
  bool closed = false;
  PeerState state = PeerState::New;
  // Once connected: when the peer was last heard (written by whichever thread hands DTLS the datagram), and the
  // two reasons for "disconnected" (ICE checking again or without a pair; the peer silent too long).
  std::atomic<std::chrono::steady_clock::rep> last_heard{0};
  bool ice_away = false;
  bool quiet = false;

  std::mutex handlers_mutex;
  StackHandlers handlers;

  // Written on the strand under channels_mutex; read there without it, and under it by the thread that hands a
  // message straight to its channel (see route_message).
  std::mutex channels_mutex;
  std::map<std::uint16_t, std::shared_ptr<StackChannel>> channels;
  // Messages and stream resets passed to the strand and not yet handled there (guarded by channels_mutex). While
  // any are, later messages follow them through the strand, so a channel's OPEN stays ahead of its data and a
  // reset ahead of what came after it.
  std::size_t events_on_strand = 0;
  std::vector<std::shared_ptr<StackChannel>> waiting;  // ours, opened once SCTP is up
  std::uint16_t next_stream = 0;

  // Datagrams from ICE's thread. Until DTLS and SCTP are up they go to the strand (the handshake and the
  // association's start change strand state); from then on ICE's thread hands them to DTLS and SCTP itself, one
  // thread wake-up less per datagram. One thread at a time drains them, in order: while the strand is still at
  // earlier ones, later ones queue behind them (a batch of them costs the strand one posted drain).
  struct Inbound {
    std::mutex mutex;
    std::vector<velmora::Bytes> queued;
    bool draining = false;
  };
  Inbound inbound;
  std::atomic<bool> receive_on_ice_thread{false};

  // Data messages for their channels, in the order SCTP handed them out. While ICE's thread works through what
  // woke it, every such message (whichever thread has it) waits here, and that thread hands them on just before
  // it waits again (run_when_ice_thread_waits). The reader it wakes then finds none of our locks or libnice's
  // held, and, on the same processor, the ICE thread about to give it up; woken straight from the SCTP hand-out,
  // it often ran only to block on a lock and be woken again, or waited for the rest of the ICE thread's turn.
  struct Outbox {
    std::mutex release_mutex;  // taken before `mutex`
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<StackChannel>, velmora::Bytes>> held;
    std::size_t held_bytes = 0;
    bool holding = false;
  };
  Outbox outbox;
  // On ICE's thread, before it hands a datagram to DTLS.
  void hold_messages() {
    {
      std::lock_guard lock(outbox.mutex);
      if (outbox.holding) return;
    }
    const bool later = run_when_ice_thread_waits([weak = weak_from_this()] {
      if (auto core = weak.lock()) core->release_messages();
    });
    if (!later) return;
    std::lock_guard lock(outbox.mutex);
    outbox.holding = true;
  }
  // Hands on what is held, in order; also before anything goes to the strand, so that a stream reset or a message
  // the strand delivers never overtakes a message held here. `keep_holding`: later messages are still held (a
  // long run of datagrams gives its messages on in batches: see kHeldMessages).
  void release_messages(bool keep_holding = false);
  std::vector<velmora::Bytes> received_packets;  // reused by the drainer of `inbound`

  // An SCTP packet for the peer, from usrsctp on any thread.
  void send_to_dtls(std::span<const std::uint8_t> packet) {
    std::unique_lock lock(dtls_mutex);
    if (dtls && !dtls_stopped) (void)dtls->send(packet);
    flush_wire(lock);
  }
  // A datagram from ICE, on ICE's thread.
  void on_datagram(std::span<const std::uint8_t> datagram) {
    bool here = false;
    {
      std::lock_guard lock(inbound.mutex);
      if (inbound.draining || !receive_on_ice_thread.load(std::memory_order_acquire)) {
        inbound.queued.emplace_back(datagram.begin(), datagram.end());
        if (inbound.draining) return;  // the drainer takes it after the ones before it
      } else {
        here = true;
      }
      inbound.draining = true;
    }
    if (here) {
      hold_messages();
      feed_dtls(datagram, false);
      drain_inbound(*this, false);
    } else {
      post([](Core& core) { drain_inbound(core, true); });
    }
  }
  static void drain_inbound(Core& core, bool on_strand) {
    for (;;) {
      std::vector<velmora::Bytes> batch;
      {
        std::lock_guard lock(core.inbound.mutex);
        if (core.inbound.queued.empty()) {
          core.inbound.draining = false;
          return;
        }
        batch = std::exchange(core.inbound.queued, {});
      }
      for (auto& datagram : batch) {
        if (on_strand) {
          core.on_ice_datagram(std::move(datagram));
        } else {
          core.feed_dtls(datagram, false);
        }
      }
    }
  }
  // A state change seen off the strand is reported from the strand.
  void report_from(bool on_strand, PeerState next) {
    if (on_strand) {
      report_state(next);
    } else {
      post([next](Core& core) { core.report_state(next); });
    }
  }
  void heard_now() {
    last_heard.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point heard_at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_heard.load(std::memory_order_relaxed)));
  }

  void post(std::function<void(Core&)> work) {
    boost::asio::post(executor, [weak = weak_from_this(), work = std::move(work)] {
      if (auto core = weak.lock()) work(*core);
    });
  }
  void report_state(PeerState next);
  void on_ice_state(IceState ice_state);
  void on_silence_check(std::chrono::steady_clock::time_point now);
  void report_connection_state();
  void watch_silence();
  void on_ice_datagram(velmora::Bytes datagram);
  // On the strand, or (once SCTP is up) on ICE's thread as the drainer of `inbound`.
  void feed_dtls(std::span<const std::uint8_t> datagram, bool on_strand);
  void on_dtls_connected();
  void on_sctp_connected();
  // From usrsctp's hand-out on any thread, one at a time: a data message for a known channel goes to it at once,
  // anything else (and whatever follows it while it waits) to the strand.
  void route_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message);
  void route_reset(std::uint16_t stream);
  void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message);
  void on_stream_reset(std::uint16_t stream);
  void open_channel(const std::shared_ptr<StackChannel>& channel);
  // Ends the connection; `ice_released` runs (on the ICE thread) once the ICE agent has freed its TURN
  // allocations and is gone.
  void shut_down(std::function<void()> ice_released = nullptr);
  Result<void, IoError> sctp_send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
                                  bool ordered);
};

class StackChannel final : public ReportedDataChannel,
                           public RawDataChannel,
                           public std::enable_shared_from_this<StackChannel> {
 public:
  StackChannel(std::weak_ptr<StackPeerConnection::Core> core, std::string label, bool ordered,
               std::optional<std::uint16_t> lifetime, std::optional<std::uint16_t> retransmits)
      : core_(std::move(core)), label_(std::move(label)), ordered_(ordered), lifetime_(lifetime),
        retransmits_(retransmits) {
    auto [sender, receiver] = velmora::async::unbounded_channel<velmora::Bytes>();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return lifetime_; }
  std::optional<std::uint16_t> max_retransmits() const override { return retransmits_; }

  void on_open(std::function<void()> handler) override {
    auto core = core_.lock();
    if (!core) return;
    core->post([self = shared_from_this(), handler = std::move(handler)](StackPeerConnection::Core&) {
      if (self->open_) {
        handler();
      } else {
        self->open_handlers_.push_back(handler);
      }
    });
  }

  Result<std::shared_ptr<RawDataChannel>, IoError> detach() override {
    std::lock_guard lock(mutex_);
    if (!open_seen_) return velmora::err(io_error(IoErrorKind::Other, "data channel is not open"));
    return std::shared_ptr<RawDataChannel>(shared_from_this());
  }

  boost::asio::awaitable<Result<void, IoError>> close() override {
    auto core = core_.lock();
    if (!core) co_return Result<void, IoError>{};
    auto executor = core->executor;
    // Named before the co_await: a lambda temporary inside an awaited expression is not safe with this compiler.
    auto work = [self = shared_from_this(), core = std::move(core)]() {
      self->closed_locally(*core);
      return Result<void, IoError>{};
    };
    auto closed = co_await run_on_strand(executor, std::move(work));
    co_return closed;
  }

  boost::asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buffer) override {
    // A reader that wrote shortly before is most likely waiting for the answer: it looks for it before it sleeps
    // (see answer_wait.hpp), so that the thread handing the message on has no one to wake.
    auto message = receiver_->try_recv();
    const auto empty = [&] { return !message && message.error().code == velmora::async::RecvErrc::empty; };
    if (empty()) {
      co_await look_for_answer_async(sent_, [&] {
        message = receiver_->try_recv();
        return !empty();
      });
    }
    if (empty()) message = co_await receiver_->recv();
    if (!message) co_return std::size_t{0};
    if (message->size() > buffer.size()) {
      co_return velmora::err(io_error(IoErrorKind::InvalidData, "data channel message longer than the buffer"));
    }
    std::copy(message->begin(), message->end(), buffer.begin());
    co_return message->size();
  }

  boost::asio::awaitable<Result<void, IoError>> write(std::span<const std::uint8_t> message) override {
    sent_.sent_now();
    const bool empty = message.empty();
    const std::uint8_t zero = 0;
    for (;;) {
      auto core = core_.lock();
      if (!core || !stream_) co_return velmora::err(io_error(IoErrorKind::BrokenPipe, "data channel is closed"));
      auto sent = core->sctp_send(*stream_, empty ? kPpidBinaryEmpty : kPpidBinary,
                                  empty ? std::span<const std::uint8_t>(&zero, 1) : message, ordered_);
      if (sent || sent.error().kind != IoErrorKind::WriteZero) co_return sent;
      core.reset();
      // The association's send buffer is full: wait for acknowledgements to free it.
      co_await velmora::async::real_clock().sleep_for(1ms);
    }
  }

  // On the strand.
  void opened(std::uint16_t stream) {
    stream_ = stream;
    open_ = true;
    {
      std::lock_guard lock(mutex_);
      open_seen_ = true;
    }
    auto handlers = std::move(open_handlers_);
    for (auto& handler : handlers) handler();
  }
  void assign(std::uint16_t stream) { stream_ = stream; }
  std::optional<std::uint16_t> stream() const { return stream_; }
  // From the strand or from the thread that hands out the association's messages.
  void deliver(velmora::Bytes message) {
    std::lock_guard lock(sender_mutex_);
    if (sender_) (void)sender_->send(std::move(message));
  }
  // The peer reset the stream, or the connection went: the reader sees the end.
  void ended() {
    std::lock_guard lock(sender_mutex_);
    sender_.reset();
  }
  void closed_locally(StackPeerConnection::Core& core) {
    if (stream_ && core.sctp) {
      std::lock_guard lock(core.sctp_mutex);
      if (core.sctp) (void)core.sctp->reset_stream(*stream_);
    }
    ended();
  }

 private:
  std::weak_ptr<StackPeerConnection::Core> core_;
  std::string label_;
  bool ordered_;
  std::optional<std::uint16_t> lifetime_;
  std::optional<std::uint16_t> retransmits_;
  std::optional<std::uint16_t> stream_;
  bool open_ = false;  // strand
  std::vector<std::function<void()>> open_handlers_;
  std::mutex mutex_;
  bool open_seen_ = false;  // for detach() from other threads
  SendClock sent_;  // this channel's last write
  std::mutex sender_mutex_;
  std::optional<velmora::async::UnboundedSender<velmora::Bytes>> sender_;
  std::optional<velmora::async::Receiver<velmora::Bytes>> receiver_;
};

void StackPeerConnection::Core::report_state(PeerState next) {
  if (state == next || state == PeerState::Closed || (state == PeerState::Failed && next != PeerState::Closed)) return;
  state = next;
  std::function<void(PeerState)> handler;
  {
    std::lock_guard lock(handlers_mutex);
    handler = handlers.on_state;
  }
  if (handler) handler(next);
}

PeerState peer_state_after_connected(IceState ice_state) {
  switch (ice_state) {
    case IceState::Connected:
    case IceState::Ready:
      return PeerState::Connected;
    case IceState::Failed:
      return PeerState::Failed;
    case IceState::Disconnected:
    case IceState::Gathering:
    case IceState::Connecting:
      break;
  }
  return PeerState::Disconnected;
}

PeerState peer_state_after_silence(std::chrono::steady_clock::duration silent, const PeerSilenceLimits& limits) {
  if (silent >= limits.failed_after) return PeerState::Failed;
  if (silent >= limits.disconnected_after) return PeerState::Disconnected;
  return PeerState::Connected;
}

void StackPeerConnection::Core::report_connection_state() {
  report_state(ice_away || quiet ? PeerState::Disconnected : PeerState::Connected);
}

void StackPeerConnection::Core::on_silence_check(std::chrono::steady_clock::time_point now) {
  if (closed || (state != PeerState::Connected && state != PeerState::Disconnected)) return;
  const auto silent = now - heard_at();
  const PeerState next = peer_state_after_silence(silent, settings.silence);
  if (next == PeerState::Failed) {
    VELMORA_LOG_DEBUG(kLogTarget, "WebRTC peer silent for {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
    report_state(PeerState::Failed);
    return;
  }
  quiet = next == PeerState::Disconnected;
  report_connection_state();
}

void StackPeerConnection::Core::watch_silence() {
  heard_now();
  velmora::async::spawn_detached(
      executor,
      [](std::weak_ptr<Core> weak) -> boost::asio::awaitable<void> {
        for (;;) {
          co_await velmora::async::real_clock().sleep_for(kSilenceCheck);
          auto core = weak.lock();
          if (!core || core->closed || core->state == PeerState::Failed || core->state == PeerState::Closed) {
            co_return;
          }
          core->on_silence_check(std::chrono::steady_clock::now());
        }
      }(weak_from_this()),
      "webrtc-peer-silence");
}

void StackPeerConnection::Core::on_ice_state(IceState ice_state) {
  if (closed) return;
  if (state == PeerState::Connected || state == PeerState::Disconnected) {
    const PeerState next = peer_state_after_connected(ice_state);
    if (next == PeerState::Failed) {
      report_state(PeerState::Failed);
      return;
    }
    ice_away = next == PeerState::Disconnected;
    report_connection_state();
    return;
  }
  switch (ice_state) {
    case IceState::Connecting:
      report_state(PeerState::Connecting);
      break;
    case IceState::Connected:
    case IceState::Ready:
      if (!dtls && remote) {
        auto made = DtlsTransport::create(dtls_client ? DtlsRole::Client : DtlsRole::Server, identity,
                                          remote->fingerprint, [this](auto datagram) {
                                            wire.emplace_back(datagram.begin(), datagram.end());
                                          });
        if (!made) {
          report_state(PeerState::Failed);
          return;
        }
        {
          std::unique_lock lock(dtls_mutex);
          dtls = std::move(*made);
          (void)dtls->start();
          flush_wire(lock);
        }
        for (auto& early : std::exchange(early_datagrams, {})) feed_dtls(early, true);
        velmora::async::spawn_detached(
            executor,
            [](std::weak_ptr<Core> weak) -> boost::asio::awaitable<void> {
              // DTLS retransmissions while the handshake lasts.
              for (;;) {
                co_await velmora::async::real_clock().sleep_for(10ms);
                auto core = weak.lock();
                if (!core || core->closed || !core->dtls) co_return;
                std::unique_lock lock(core->dtls_mutex);
                if (core->dtls->state() != DtlsTransport::State::Handshaking) co_return;
                if (auto left = core->dtls->next_timeout(); left && left->count() == 0) (void)core->dtls->on_timer();
                core->flush_wire(lock);
              }
            }(weak_from_this()),
            "webrtc-dtls-timer");
      }
      break;
    case IceState::Failed:
      report_state(PeerState::Failed);
      break;
    default:
      break;
  }
}

void StackPeerConnection::Core::on_ice_datagram(velmora::Bytes datagram) {
  if (closed) return;
  if (!dtls) {
    early_datagrams.push_back(std::move(datagram));
    return;
  }
  feed_dtls(datagram, true);
}

void StackPeerConnection::Core::feed_dtls(std::span<const std::uint8_t> datagram, bool on_strand) {
  // Only one thread feeds DTLS at a time (the strand before SCTP is up, the drainer of `inbound` after), so the
  // kept packet list is this call's alone.
  std::vector<velmora::Bytes>& packets = received_packets;
  packets.clear();
  bool was_handshaking = false;
  DtlsTransport::State now = DtlsTransport::State::Handshaking;
  Result<void, IoError> received;
  {
    std::unique_lock lock(dtls_mutex);
    if (!dtls || dtls_stopped) return;
    was_handshaking = dtls->state() == DtlsTransport::State::Handshaking;
    received = dtls->receive(datagram, packets);
    now = dtls->state();
    flush_wire(lock);
  }
  if (!received) {
    VELMORA_LOG_DEBUG(kLogTarget, "WebRTC DTLS failed: {}", received.error().message);
    report_from(on_strand, PeerState::Failed);
    return;
  }
  // Only what DTLS let through counts as hearing the peer: stray datagrams on the port keep no peer alive.
  if (!packets.empty()) heard_now();
  if (on_strand && was_handshaking && now == DtlsTransport::State::Connected) on_dtls_connected();
  if (now == DtlsTransport::State::Closed) report_from(on_strand, PeerState::Closed);
  for (auto& packet : packets) {
    std::lock_guard lock(sctp_mutex);
    if (sctp) sctp->receive_packet(packet);
  }
  packets.clear();
}

void StackPeerConnection::Core::on_dtls_connected() {
  const std::size_t limit = peer_message_limit(remote ? remote->max_message_size : std::nullopt);
  std::weak_ptr<Core> weak = weak_from_this();
  SctpCallbacks callbacks{
      .send_packet = [weak](std::span<const std::uint8_t> packet) {
        if (auto core = weak.lock()) core->send_to_dtls(packet);
      },
      .on_message = [weak](std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message) {
        if (auto core = weak.lock()) core->route_message(stream, ppid, std::move(message));
      },
      .on_stream_reset = [weak](std::uint16_t stream) {
        if (auto core = weak.lock()) core->route_reset(stream);
      },
      .on_connected = [weak] {
        if (auto core = weak.lock()) core->post([](Core& c) { c.on_sctp_connected(); });
      },
      .on_closed = [weak] {
        if (auto core = weak.lock()) core->post([](Core& c) { c.report_state(PeerState::Closed); });
      },
  };
  auto made = SctpAssociation::create(std::move(callbacks), limit);
  if (!made) {
    report_state(PeerState::Failed);
    return;
  }
  start_sctp_ticker();
  {
    std::lock_guard lock(sctp_mutex);
    sctp = std::move(*made);
  }
  report_state(PeerState::Connected);
  watch_silence();
  // Connect outside the lock: its first packet is posted back to this strand.
  SctpAssociation* association = nullptr;
  {
    std::lock_guard lock(sctp_mutex);
    association = sctp.get();
  }
  (void)association->connect();
  // From here on what the strand did with a datagram ICE's thread can do itself.
  receive_on_ice_thread.store(true, std::memory_order_release);
}

void StackPeerConnection::Core::route_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message) {
  std::shared_ptr<StackChannel> channel;
  {
    std::lock_guard lock(channels_mutex);
    if (events_on_strand == 0 && ppid != kPpidDcep) {
      if (auto it = channels.find(stream); it != channels.end()) channel = it->second;
    }
    if (!channel) ++events_on_strand;
  }
  if (channel) {
    if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) message.clear();
    bool full = false;
    {
      std::lock_guard lock(outbox.mutex);
      if (outbox.holding) {
        outbox.held_bytes += message.size();
        outbox.held.emplace_back(std::move(channel), std::move(message));
        if (outbox.held.size() < kHeldMessages && outbox.held_bytes < kHeldBytes) return;
        full = true;
      }
    }
    if (full) {
      release_messages(true);
      return;
    }
    channel->deliver(std::move(message));
    return;
  }
  release_messages();
  post([stream, ppid, m = std::move(message)](Core& core) mutable {
    core.on_sctp_message(stream, ppid, std::move(m));
    std::lock_guard lock(core.channels_mutex);
    --core.events_on_strand;
  });
}

void StackPeerConnection::Core::release_messages(bool keep_holding) {
  // One thread at a time: a second one returns only once the messages held before its call are handed on.
  std::lock_guard releasing(outbox.release_mutex);
  for (;;) {
    std::vector<std::pair<std::shared_ptr<StackChannel>, velmora::Bytes>> batch;
    {
      std::lock_guard lock(outbox.mutex);
      if (outbox.held.empty()) {
        if (!keep_holding) outbox.holding = false;
        return;
      }
      batch = std::exchange(outbox.held, {});
      outbox.held_bytes = 0;
    }
    for (auto& [channel, message] : batch) channel->deliver(std::move(message));
  }
}

void StackPeerConnection::Core::route_reset(std::uint16_t stream) {
  release_messages();
  {
    std::lock_guard lock(channels_mutex);
    ++events_on_strand;
  }
  post([stream](Core& core) {
    core.on_stream_reset(stream);
    std::lock_guard lock(core.channels_mutex);
    --core.events_on_strand;
  });
}

Result<void, IoError> StackPeerConnection::Core::sctp_send(std::uint16_t stream, std::uint32_t ppid,
                                                          std::span<const std::uint8_t> message, bool ordered) {
  std::lock_guard lock(sctp_mutex);
  if (!sctp) return velmora::err(io_error(IoErrorKind::BrokenPipe, "SCTP association is not up"));
  return sctp->send(stream, ppid, message, ordered);
}

void StackPeerConnection::Core::open_channel(const std::shared_ptr<StackChannel>& channel) {
  const std::uint16_t stream = next_stream;
  next_stream = static_cast<std::uint16_t>(next_stream + 2);
  channel->assign(stream);
  {
    std::lock_guard lock(channels_mutex);
    channels[stream] = channel;
  }
  const auto open = write_dcep(DcepOpen{.channel_type = channel->ordered() ? kChannelReliable : kChannelUnorderedBit,
                                        .label = channel->label()});
  (void)sctp_send(stream, kPpidDcep, open, true);
}

void StackPeerConnection::Core::on_sctp_connected() {
  next_stream = dtls_client ? 0 : 1;
  for (auto& channel : std::exchange(waiting, {})) open_channel(channel);
}

void StackPeerConnection::Core::on_sctp_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message) {
  if (closed) return;
  if (ppid == kPpidDcep) {
    auto parsed = parse_dcep(message);
    if (!parsed) {
      VELMORA_LOG_DEBUG(kLogTarget, "WebRTC DCEP message refused: {}", parsed.error().message);
      return;
    }
    if (std::holds_alternative<DcepAck>(*parsed)) {
      if (auto it = channels.find(stream); it != channels.end()) it->second->opened(stream);
      return;
    }
    const auto& open = std::get<DcepOpen>(*parsed);
    std::optional<std::uint16_t> lifetime, retransmits;
    if ((open.channel_type & 0x7F) == 0x01) retransmits = static_cast<std::uint16_t>(open.reliability);
    if ((open.channel_type & 0x7F) == 0x02) lifetime = static_cast<std::uint16_t>(open.reliability);
    auto channel = std::make_shared<StackChannel>(weak_from_this(), open.label, open.ordered(), lifetime, retransmits);
    {
      std::lock_guard lock(channels_mutex);
      channels[stream] = channel;
    }
    (void)sctp_send(stream, kPpidDcep, write_dcep(DcepAck{}), true);
    std::function<void(std::shared_ptr<ReportedDataChannel>)> handler;
    {
      std::lock_guard lock(handlers_mutex);
      handler = handlers.on_data_channel;
    }
    channel->opened(stream);
    if (handler) handler(channel);
    return;
  }
  auto it = channels.find(stream);
  if (it == channels.end()) return;
  if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) message.clear();
  it->second->deliver(std::move(message));
}

void StackPeerConnection::Core::on_stream_reset(std::uint16_t stream) {
  auto it = channels.find(stream);
  if (it == channels.end()) return;
  auto channel = it->second;
  {
    std::lock_guard lock(channels_mutex);
    channels.erase(it);
  }
  channel->closed_locally(*this);
}

void StackPeerConnection::Core::shut_down(std::function<void()> ice_released) {
  if (closed) {
    if (ice_released) ice_released();
    return;
  }
  closed = true;
  for (auto& [stream, channel] : channels) channel->ended();
  for (auto& channel : waiting) channel->ended();
  {
    std::lock_guard lock(channels_mutex);
    channels.clear();
  }
  waiting.clear();
  {
    std::lock_guard lock(sctp_mutex);
    sctp.reset();
  }
  // Every path to ice->send writes through DTLS under its lock after checking dtls_stopped, and sends holding
  // wire_mutex, taken before the DTLS lock is let go: once dtls_stopped is set and the close_notify sent, no thread
  // is inside ice->send. The agent is closed after both locks are let go, since the close waits for ICE's thread,
  // which may be waiting for them to hand DTLS a datagram. The agent object stays (closed, every call fails) so
  // that later calls on this connection find no null.
  {
    std::unique_lock lock(dtls_mutex);
    dtls_stopped = true;
    if (dtls) dtls->close();
    flush_wire(lock);
  }
  if (ice) {
    ice->close(std::move(ice_released));
    ice_released = nullptr;
  }
  if (ice_released) ice_released();
  report_state(PeerState::Closed);
}

Result<std::shared_ptr<StackPeerConnection>, IoError> StackPeerConnection::create(StackSettings settings,
                                                                                 boost::asio::any_io_executor executor) {
  auto core = std::make_shared<Core>();
  core->executor = std::move(executor);
  core->settings = std::move(settings);
  VELMORA_TRY(auto identity, DtlsIdentity::generate());
  core->identity = std::move(identity);
  core->dtls_client = !core->settings.offerer;  // the answerer takes a=setup:active
  std::weak_ptr<Core> weak = core;
  IceCallbacks callbacks{
      .on_local_candidate = [weak](std::string text) {
        if (auto c = weak.lock()) {
          c->post([text = std::move(text)](Core& target) {
            std::function<void(std::optional<Result<std::string, IoError>>)> handler;
            {
              std::lock_guard lock(target.handlers_mutex);
              handler = target.handlers.on_local_candidate;
            }
            if (handler) handler(Result<std::string, IoError>(text));
          });
        }
      },
      .on_gathering_done = [weak] {
        if (auto c = weak.lock()) {
          c->post([](Core& target) {
            std::function<void(std::optional<Result<std::string, IoError>>)> handler;
            {
              std::lock_guard lock(target.handlers_mutex);
              handler = target.handlers.on_local_candidate;
            }
            if (handler) handler(std::nullopt);
          });
        }
      },
      .on_state = [weak](IceState s) {
        if (auto c = weak.lock()) c->post([s](Core& target) { target.on_ice_state(s); });
      },
      .on_datagram = [weak](std::span<const std::uint8_t> d) {
        if (auto c = weak.lock()) c->on_datagram(d);
      },
  };
  VELMORA_TRY(auto ice, IceAgent::create(IceSettings{.controlling = core->settings.offerer,
                                                     .servers = core->settings.ice_servers,
                                                     .relay_only = core->settings.relay_only,
                                                     .local_addresses = core->settings.local_addresses},
                                         std::move(callbacks)));
  core->ice = std::move(ice);
  return std::shared_ptr<StackPeerConnection>(new StackPeerConnection(std::move(core)));
}

StackPeerConnection::~StackPeerConnection() {
  core_->post([keep = core_](Core& core) { core.shut_down(); });
}

void StackPeerConnection::set_handlers(StackHandlers handlers) {
  std::lock_guard lock(core_->handlers_mutex);
  core_->handlers = std::move(handlers);
}

void StackPeerConnection::ignore_local_candidates() {
  std::lock_guard lock(core_->handlers_mutex);
  core_->handlers.on_local_candidate = nullptr;
}

std::shared_ptr<ReportedDataChannel> StackPeerConnection::create_data_channel(std::string label) {
  auto channel = std::make_shared<StackChannel>(core_, std::move(label), true, std::nullopt, std::nullopt);
  core_->post([channel](Core& core) {
    if (core.sctp && core.sctp->connected()) {
      core.open_channel(channel);
    } else {
      core.waiting.push_back(channel);
    }
  });
  return channel;
}

Result<SessionDescription, IoError> StackPeerConnection::create_local_description() {
  const bool offering = core_->settings.offerer;
  if (!offering && !core_->remote) {
    return velmora::err(io_error(IoErrorKind::InvalidInput, "an answer needs the peer's offer first"));
  }
  static thread_local std::mt19937_64 random{std::random_device{}()};
  LocalMedia media{.session_id = random() >> 2,
                   .ice_ufrag = core_->ice->local_ufrag(),
                   .ice_password = core_->ice->local_password(),
                   .fingerprint = core_->identity.fingerprint(),
                   .setup = offering ? DtlsSetup::ActPass : DtlsSetup::Active,
                   .mid = core_->remote && !core_->remote->mid.empty() ? core_->remote->mid : "0",
                   .max_message_size = kOwnMaxMessageSize};
  VELMORA_TRY_VOID(core_->ice->gather());
  return SessionDescription{offering ? SdpType::Offer : SdpType::Answer, write_sdp(media)};
}

Result<void, IoError> StackPeerConnection::set_remote_description(const SessionDescription& description) {
  VELMORA_TRY(auto remote, read_remote_media(description.sdp));
  if (core_->settings.offerer) {
    // Our offer said actpass: the answer's role decides ours.
    core_->dtls_client = remote.setup == DtlsSetup::Passive;
  }
  VELMORA_TRY_VOID(core_->ice->set_remote_credentials(remote.ice_ufrag, remote.ice_password));
  for (const auto& candidate : remote.candidates) {
    auto added = core_->ice->add_remote_candidate(candidate);
    if (!added) VELMORA_LOG_DEBUG(kLogTarget, "WebRTC remote candidate skipped: {}", added.error().message);
  }
  core_->remote = std::move(remote);
  return {};
}

Result<void, IoError> StackPeerConnection::add_remote_candidate(std::string_view candidate) {
  return core_->ice->add_remote_candidate(candidate);
}

void StackPeerConnection::remote_candidates_done() { core_->ice->remote_candidates_done(); }

std::optional<std::pair<std::string, std::string>> StackPeerConnection::selected_pair_types() const {
  return core_->ice ? core_->ice->selected_pair_types() : std::nullopt;
}

const boost::asio::any_io_executor& StackPeerConnection::executor() const { return core_->executor; }

boost::asio::awaitable<Result<void, IoError>> StackPeerConnection::close() {
  auto core = core_;
  auto executor = core->executor;
  auto [released_sender, released] = velmora::async::oneshot<bool>();
  auto sender = std::make_shared<velmora::async::OneshotSender<bool>>(std::move(released_sender));
  auto work = [core, sender]() {
    core->shut_down([sender] { (void)sender->send(true); });
    return Result<void, IoError>{};
  };
  auto closed = co_await run_on_strand(executor, std::move(work));
  if (!closed) co_return closed;
  // The close is done once the TURN server has taken back our relays; a server that does not answer costs at most
  // the limit (libnice gives up on its own and releases the agent later).
  auto waiting = released.recv();
  const auto limit = kIceReleaseLimit;
  auto freed = co_await velmora::async::timeout(velmora::async::real_clock(), limit, std::move(waiting));
  if (!freed) VELMORA_LOG_DEBUG(kLogTarget, "WebRTC ICE agent still freeing its relays after the close");
  co_return closed;
}

}  // namespace service::webrtc
