#include "tunnel/mpsc.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/log.hpp"

namespace tarnwick::tunnel {
namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::mpsc";
using Queue = detail::AsyncQueue<ZCPacket>;

// Closes the queue when the forward task ends for any reason, also when it is aborted.
struct CloseQueueOnExit {
  std::shared_ptr<Queue> queue;
  ~CloseQueueOnExit() { queue->close(); }
};

asio::awaitable<VoidResult> forward_cycle(ZCPacketSink& sink, Queue& queue, ZCPacket first) {
  auto ready = co_await sink.wait_ready();
  if (!ready) co_return ready;
  auto pushed = sink.push(std::move(first));
  if (!pushed) co_return pushed;
  while (auto more = queue.try_receive()) {
    auto r = co_await sink.wait_ready();
    if (r) r = sink.push(std::move(*more));
    if (!r) {
      log(LogLevel::Error, kTarget, "feed error", {{"e", debug_string(r.error())}});
      co_return r;
    }
  }
  co_return co_await sink.flush();
}

asio::awaitable<void> forward_task(std::shared_ptr<Queue> queue, std::shared_ptr<ZCPacketSink> sink,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::shared_ptr<std::atomic<bool>> dropped) {
  using namespace asio::experimental::awaitable_operators;
  CloseQueueOnExit closer{queue};
  auto ex = co_await asio::this_coro::executor;
  TunnelError failure;
  for (;;) {
    auto first = co_await queue->receive();
    // The owner went away: end quietly, without closing the send half (the abort may still be on its way).
    if (dropped->load()) co_return;
    if (!first) {
      failure = TunnelError::anyhow("recv error");
      break;
    }
    VoidResult inner;
    if (timeout) {
      asio::steady_timer timer(ex, *timeout);
      auto raced = co_await (forward_cycle(*sink, *queue, std::move(*first)) || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 0) {
        inner = std::get<0>(std::move(raced));
      } else {
        log(LogLevel::Error, kTarget, "forward timeout", {{"e", "Elapsed(())"}});
        failure = TunnelError::timeout();
        break;
      }
    } else {
      inner = co_await forward_cycle(*sink, *queue, std::move(*first));
    }
    if (!inner) {
      log(LogLevel::Error, kTarget, "forward error", {{"e", debug_string(inner.error())}});
      failure = inner.error();
      break;
    }
  }
  log(LogLevel::Error, kTarget, "forward error", {{"e", debug_string(failure)}});
  queue->close();
  asio::steady_timer close_timer(ex, std::chrono::seconds(5));
  auto closed = co_await (sink->close() || close_timer.async_wait(asio::use_awaitable));
  std::string close_ret = closed.index() == 1 ? "Err(Elapsed(()))"
                          : std::get<0>(closed) ? "Ok(())"
                                                : "Err(" + debug_string(std::get<0>(closed).error()) + ")";
  log(LogLevel::Warn, kTarget, "mpsc close sink", {{"close_ret", close_ret}});
}

}  // namespace

struct MpscTunnelSender::Shared {
  explicit Shared(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  // The last handle gone lets the forward task drain the queue and end with "recv error".
  ~Shared() { queue->set_senders_gone(); }
  std::shared_ptr<Queue> queue;
};

asio::awaitable<VoidResult> MpscTunnelSender::send(ZCPacket packet) const {
  auto refused = co_await shared_->queue->send(std::move(packet));
  if (refused) co_return velmora::err(TunnelError::anyhow("send error", "channel closed"));
  co_return VoidResult{};
}

MpscTunnel::MpscTunnel(TunnelPtr tunnel, std::optional<std::chrono::milliseconds> forward_timeout,
                       asio::any_io_executor ex)
    : tunnel_(std::move(tunnel)) {
  auto queue = std::make_shared<Queue>(kMpscQueueCapacity);
  auto [stream, sink] = tunnel_->split();
  stream_ = std::move(stream);
  sender_.emplace(std::make_shared<MpscTunnelSender::Shared>(queue));
  queue_ = queue;
  forward_task_.spawn(ex, forward_task(queue, std::shared_ptr<ZCPacketSink>(std::move(sink)), forward_timeout,
                                       dropped_));
}

MpscTunnel::~MpscTunnel() {
  // Abort before the own sender goes: otherwise the forward task could see every sender gone first and close
  // the send half, which a dropped MpscTunnel must not do.
  dropped_->store(true);
  forward_task_.abort_all();
  std::static_pointer_cast<Queue>(queue_)->close();
  sender_.reset();
}

}  // namespace tarnwick::tunnel
