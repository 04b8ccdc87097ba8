#include "tarnwick/tunnel/mpsc.hpp"

#include "tarnwick/common/error_constructors.hpp"
#include "velmora/async/detail/post_with_work.hpp"
#include "velmora/async/run_loop.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::mpsc";
using Receiver = velmora::async::Receiver<ZCPacket>;

// An empty packet in the queue carries no frame: a direct write left part of one in the send half (or failed), and
// the forward task is to flush it (or end).
bool is_flush_request(const ZCPacket& packet) { return packet.inner().size() == 0; }

// Queued packets into the send half, from `burst[at]` on, while it takes them at once: under one lock for the run
// (each no longer counts as pending once there), where a lock for every frame costs as much again. The first is
// known to be taken (ready_now() or wait_ready() said so). Stops before a flush request, at a send half that is not
// ready, or at a failed push (its error returned, `at` on that packet).
VoidResult push_ready_run(ZCPacketSink& sink, MpscSkipQueue& skip, std::vector<ZCPacket>& burst, std::size_t& at) {
  std::lock_guard lock(skip.pushing);
  for (bool ready = true; at < burst.size() && !is_flush_request(burst[at]); ++at, ready = false) {
    if (!ready && !sink.ready_now()) break;
    --skip.pending;
    if (auto pushed = sink.push(std::move(burst[at])); !pushed) return pushed;
  }
  return VoidResult{};
}

// A flush request taken from the queue: it counted as pending, and a failed direct write ends the forward task.
VoidResult take_flush_request(MpscSkipQueue& skip) {
  std::lock_guard lock(skip.pushing);
  --skip.pending;
  if (skip.plain_failure) return VoidResult(velmora::err(*skip.plain_failure));
  return VoidResult{};
}

// `burst` holds the cycle's first packet and is the task's own, kept between cycles so that its room is reused.
// What is queued behind the first is taken a queue's worth at a time, under one lock of the queue.
asio::awaitable<VoidResult> forward_cycle(ZCPacketSink& sink, Receiver& queue, std::vector<ZCPacket>& burst,
                                          MpscSkipQueue& skip) {
  bool first_round = true;
  for (;;) {
    for (std::size_t at = 0; at < burst.size();) {
      VoidResult r;
      if (is_flush_request(burst[at])) {
        r = take_flush_request(skip);
        ++at;
      } else {
        // A full send half is waited on (wait_ready flushes it); else its answer stands for the run's first push.
        if (!sink.ready_now()) r = co_await sink.wait_ready();
        if (r) r = push_ready_run(sink, skip, burst, at);
        // The cycle's own first packet fails quietly, as the cycle's start; a later one is a feed error.
        if (!r && !(first_round && at == 0)) {
          velmora::log::event(Level::Error, kTarget, "feed error", {{"e", debug_string(r.error())}});
        }
      }
      if (!r) {
        burst.clear();
        co_return r;
      }
    }
    burst.clear();
    first_round = false;
    if (!queue.try_recv_some(burst, kMpscQueueCapacity)) break;
  }
  co_return co_await sink.flush();
}

// Lets senders push into the send half while this task runs; never after it (or its abort) ends.
class SkipQueueWhileForwarding {
 public:
  SkipQueueWhileForwarding(MpscSkipQueue& skip, ZCPacketSink& sink) : skip_(skip) {
    std::lock_guard lock(skip_.pushing);
    if (sink.takes_packets_at_once()) {
      skip_.sink = &sink;
    } else {
      skip_.plain_sink = &sink;
    }
  }
  ~SkipQueueWhileForwarding() { stop(); }
  SkipQueueWhileForwarding(const SkipQueueWhileForwarding&) = delete;
  SkipQueueWhileForwarding& operator=(const SkipQueueWhileForwarding&) = delete;
  void stop() {
    std::lock_guard lock(skip_.pushing);
    skip_.sink = nullptr;
    skip_.plain_sink = nullptr;
  }

 private:
  MpscSkipQueue& skip_;
};

asio::awaitable<void> forward_task(Receiver queue, SinkPtr sink, std::optional<std::chrono::milliseconds> timeout,
                                   std::shared_ptr<std::atomic<bool>> dropped, velmora::async::Clock& clock,
                                   std::shared_ptr<MpscSkipQueue> skip) {
  TunnelError failure = shutdown_error();
  SkipQueueWhileForwarding skipping(*skip, *sink);
  std::vector<ZCPacket> burst;
  burst.reserve(kMpscQueueCapacity);
  for (;;) {
    auto first = co_await queue.recv();
    // The owner went away: end quietly, without closing the send half (its cancellation may still be on the way).
    if (dropped->load()) co_return;
    if (!first) {
      failure = dynamic_error(common::construct_static_text_error_2("recv error"));
      break;
    }
    // From here until the cycle's flush is done, a packet on this thread takes the queue, behind this cycle's.
    struct Forwarding {
      MpscSkipQueue& skip;
      explicit Forwarding(MpscSkipQueue& s) : skip(s) { set(true); }
      ~Forwarding() { set(false); }
      void set(bool on) {
        std::lock_guard lock(skip.pushing);
        skip.forwarding = on;
      }
    } forwarding(*skip);
    burst.push_back(std::move(first).value());
    VoidResult inner;
    if (timeout) {
      auto limited = co_await velmora::async::timeout(clock, *timeout, forward_cycle(*sink, queue, burst, *skip));
      if (!limited) {
        velmora::log::event(Level::Error, kTarget, "forward timeout", {{"e", "Elapsed(())"}});
        failure = timeout_error();
        break;
      }
      inner = std::move(limited).value();
    } else {
      inner = co_await forward_cycle(*sink, queue, burst, *skip);
    }
    if (!inner) {
      velmora::log::event(Level::Error, kTarget, "forward error", {{"e", debug_string(inner.error())}});
      failure = inner.error();
      break;
    }
  }
  skipping.stop();
  velmora::log::event(Level::Error, kTarget, "forward error", {{"e", debug_string(failure)}});
  // Refuse every waiting and later send, and drop what is still queued.
  queue.close();
  while (queue.try_recv()) {
  }
  auto closed = co_await velmora::async::timeout(clock, std::chrono::seconds(5), sink->close());
  std::string close_ret = !closed   ? "Err(Elapsed(()))"
                          : *closed ? "Ok(())"
                                    : "Err(" + debug_string(closed->error()) + ")";
  velmora::log::event(Level::Warn, kTarget, "mpsc close sink", {{"close_ret", close_ret}});
}

}  // namespace

// The queue's own send failure, kept under the "send error" context.
struct QueueSendFailure {
  std::string message() const { return "channel closed"; }
};

[[gnu::hot]] std::optional<VoidResult> MpscTunnelSender::write_plain(ZCPacket& packet) const {
  // On the forward task's thread that task is suspended; idle and with nothing queued, it would be this packet's
  // next writer anyway, one executor turn later. A sender on any other thread could race it, and takes the queue.
  // The thread is asked first: the send half itself is touched on no other.
  if (!skip_->plain_sink || skip_->pending != 0 || skip_->forwarding) return std::nullopt;
  const std::uint64_t pass = velmora::async::work_pass();
  if (pass == 0 || pass == skip_->direct_write_pass || !velmora::async::detail::runs_here(skip_->executor) ||
      !skip_->plain_sink->ready_now()) {
    return std::nullopt;
  }
  auto written = skip_->plain_sink->write_now(packet);
  if (written && *written == ZCPacketSink::WriteNow::Refused) return std::nullopt;
  skip_->direct_write_pass = pass;
  if (written && *written == ZCPacketSink::WriteNow::Written) return VoidResult{};
  // The rest of a frame waits in the send half, or the socket failed: the forward task flushes it or ends, as after
  // a queued packet, and every later packet queues behind that.
  if (!written) skip_->plain_failure = written.error();
  ++skip_->pending;
  if (!sender_.try_send(ZCPacket())) --skip_->pending;
  if (!written) return VoidResult(velmora::err(written.error()));
  return VoidResult{};
}

std::optional<VoidResult> MpscTunnelSender::try_send_now(ZCPacket& packet) const {
  if (!skip_) return std::nullopt;
  std::lock_guard lock(skip_->pushing);
  // Nothing queued or on its way: this packet would be the forward task's next push anyway.
  if (skip_->sink && skip_->pending == 0 && skip_->sink->ready_now()) return skip_->sink->push(std::move(packet));
  return write_plain(packet);
}

[[gnu::hot]] std::optional<VoidResult> MpscTunnelSender::send_now_if_room(ZCPacket& packet) const {
  if (!skip_) return std::nullopt;
  std::lock_guard lock(skip_->pushing);
  if (skip_->sink && skip_->pending == 0 && skip_->sink->ready_now()) return skip_->sink->push(std::move(packet));
  if (auto plain = write_plain(packet)) return plain;
  return queue_now(packet);
}

[[gnu::hot]] std::optional<VoidResult> MpscTunnelSender::queue_now(ZCPacket& packet) const {
  // A free slot takes the packet as send() would, without the coroutine frames of a send that never waits: in
  // bulk the queue is seldom empty, and this is then every frame's way in. A full queue is send()'s to wait on
  // (its waiting senders hold the slots a receive frees, so nothing here overtakes them).
  ++skip_->pending;
  auto queued = sender_.try_send(std::move(packet));
  if (queued) return VoidResult{};
  --skip_->pending;
  packet = std::move(queued.error().item);
  if (queued.error().code == velmora::async::SendErrc::full) return std::nullopt;
  return VoidResult(velmora::err(dynamic_error(common::send_error_with_context(QueueSendFailure{}, "send error"))));
}

asio::awaitable<VoidResult> MpscTunnelSender::send(ZCPacket packet) const {
  if (skip_) {
    std::lock_guard lock(skip_->pushing);
    // Nothing queued or on its way: this packet would be the forward task's next push anyway.
    if (skip_->sink && skip_->pending == 0 && skip_->sink->ready_now()) co_return skip_->sink->push(std::move(packet));
    if (auto plain = write_plain(packet)) co_return std::move(*plain);
    ++skip_->pending;
  }
  // Counted until the forward task pushes it; a send that fails or is cancelled gives its count back.
  struct PendingCount {
    MpscSkipQueue* skip;
    bool queued = false;
    ~PendingCount() {
      if (!skip || queued) return;
      std::lock_guard lock(skip->pushing);
      --skip->pending;
    }
  } count{skip_.get()};
  auto sent = co_await sender_.send(std::move(packet));
  if (!sent) co_return velmora::err(dynamic_error(common::send_error_with_context(QueueSendFailure{}, "send error")));
  count.queued = true;
  co_return VoidResult{};
}

MpscTunnel::MpscTunnel(TunnelPtr tunnel, std::optional<std::chrono::milliseconds> forward_timeout,
                       asio::any_io_executor ex, velmora::async::Clock& clock)
    : tunnel_(std::move(tunnel)) {
  auto [sender, receiver] = velmora::async::channel<ZCPacket>(kMpscQueueCapacity);
  auto [stream, sink] = tunnel_->split();
  stream_ = std::move(stream);
  skip_->executor = ex;
  sender_.emplace(std::move(sender), skip_);
  forward_task_ = velmora::async::spawn(
      ex, forward_task(std::move(receiver), std::move(sink), forward_timeout, dropped_, clock, skip_), "mpsc forward");
}

MpscTunnel::~MpscTunnel() {
  dropped_->store(true);
  forward_task_.reset();
  sender_.reset();
}

}  // namespace tarnwick::tunnel
