#include "tarnwick/rpc/bidirect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::proto::rpc_impl::bidirect";

// What the two outbound writers share: the tunnel's send half and the lock that keeps one packet's
// wait-push-flush whole, and where a failed send is recorded (the manager's last error).
template <class LastErrorCell>
struct OutboundSide {
  tunnel::SinkPtr sink;
  velmora::async::Mutex gate;
  std::shared_ptr<LastErrorCell> last_error;
  // While the outbound dispatcher runs: only then may a packet bypass its writers.
  std::atomic<bool> open{true};
  // An in-process ring has nothing to flush: a packet it took is with its reader.
  bool flushes = true;
  // Where the flush of a packet that went out only in part runs.
  boost::asio::any_io_executor ex;
};

// What a failed send leaves: the error logged and recorded as the manager's last error.
template <class LastErrorCell>
void record_send_failure(OutboundSide<LastErrorCell>& out, const tunnel::TunnelError& e) {
  velmora::log::event(Level::Error, kTarget, "send to peer failed", {{"error", tunnel::debug_string(e)}});
  out.last_error->set(tunnel_rpc_error(e));
}

template <class LastErrorCell>
void trace_outbound(bool from_server, const tunnel::ZCPacket& packet) {
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, kTarget,
                        from_server ? "recv rpc packet from server" : "recv rpc packet from client",
                        {{"packet", rpc_frame_log_text(packet)}});
  }
}

// Sends one packet into the tunnel in the caller's task, as its writer would, when the tunnel takes it at once and
// no writer is sending; false (the packet untouched) otherwise.
template <class LastErrorCell>
boost::asio::awaitable<bool> send_direct(std::shared_ptr<OutboundSide<LastErrorCell>> out, bool from_server,
                                         tunnel::ZCPacket& packet) {
  if (!out->open.load(std::memory_order_acquire)) co_return false;
  std::optional<velmora::async::MutexGuard> guard = out->gate.try_lock();
  if (!guard || !out->sink->ready_now()) co_return false;
  trace_outbound<LastErrorCell>(from_server, packet);
  auto r = out->sink->push(std::move(packet));
  if (r && out->flushes) r = co_await out->sink->flush();
  guard.reset();
  if (!r) record_send_failure(*out, r.error());
  co_return true;
}

// Flushes what a partial write_now left in the tunnel, under the gate, as a writer would.
template <class LastErrorCell>
boost::asio::awaitable<void> finish_partial_write(std::shared_ptr<OutboundSide<LastErrorCell>> out) {
  std::optional<velmora::async::MutexGuard> guard = out->gate.try_lock();
  if (!guard) guard.emplace(co_await out->gate.lock());
  auto r = co_await out->sink->flush();
  guard.reset();
  if (!r) record_send_failure(*out, r.error());
}

// Sends one packet into the tunnel as a plain call, without waiting: when no writer is sending and the socket
// takes the packet now; false (the packet still the caller's) otherwise. The caller's next step (a request's wait
// for its reply, a server's next request) then never waits behind a queue hop or the reader's next poll, and a
// call stays free to end at its deadline while the tunnel is stuck. A packet the socket took only in part leaves
// its rest to a flush of its own, which the gate orders before any later packet.
template <class LastErrorCell>
bool write_at_once(const std::shared_ptr<OutboundSide<LastErrorCell>>& out, bool from_server,
                   tunnel::ZCPacket& packet) {
  if (!out->open.load(std::memory_order_acquire)) return false;
  std::optional<velmora::async::MutexGuard> guard = out->gate.try_lock();
  if (!guard || !out->sink->ready_now()) return false;
  std::optional<std::string> trace_text;
  if (velmora::log::level_enabled(Level::Trace)) trace_text = rpc_frame_log_text(packet);
  auto r = out->sink->write_now(packet);
  if (r && *r == tunnel::ZCPacketSink::WriteNow::Refused) return false;
  if (trace_text) {
    velmora::log::event(Level::Trace, kTarget, from_server ? "recv rpc packet from server" : "recv rpc packet from client",
                        {{"packet", std::move(*trace_text)}});
  }
  guard.reset();
  if (!r) {
    record_send_failure(*out, r.error());
  } else if (*r == tunnel::ZCPacketSink::WriteNow::Queued) {
    boost::asio::co_spawn(out->ex, finish_partial_write(out), boost::asio::detached);
  }
  return true;
}

// send_direct for a tunnel with nothing to flush (an in-process ring), as a plain call.
template <class LastErrorCell>
bool send_now(OutboundSide<LastErrorCell>& out, bool from_server, tunnel::ZCPacket& packet) {
  if (!out.open.load(std::memory_order_acquire)) return false;
  std::optional<velmora::async::MutexGuard> guard = out.gate.try_lock();
  if (!guard || !out.sink->ready_now()) return false;
  trace_outbound<LastErrorCell>(from_server, packet);
  auto r = out.sink->push(std::move(packet));
  guard.reset();
  if (!r) record_send_failure(out, r.error());
  return true;
}

// Closes the bypass as the dispatcher ends, however it ends.
template <class LastErrorCell>
struct CloseOutletsOnExit {
  std::shared_ptr<OutboundSide<LastErrorCell>> out;
  ~CloseOutletsOnExit() { out->open.store(false, std::memory_order_release); }
};

// Writes one stream (the server's replies or the client's requests) to the tunnel. Errors of the stream are
// skipped; a failed send is recorded and the next packet is tried. Each packet goes out under the gate, which
// serves waiting writers in the order they started waiting, so neither stream can starve the other; the writer
// sends itself, without handing the packet to a third task first.
template <class LastErrorCell>
boost::asio::awaitable<void> write_outbound(tunnel::StreamPtr stream, bool from_server,
                                            std::shared_ptr<OutboundSide<LastErrorCell>> out) {
  while (auto item = co_await stream->next()) {
    if (!*item) continue;
    tunnel::ZCPacket packet = std::move(*item).value();
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kTarget,
                          from_server ? "recv rpc packet from server" : "recv rpc packet from client",
                          {{"packet", rpc_frame_log_text(packet)}});
    }
    std::optional<velmora::async::MutexGuard> guard = out->gate.try_lock();
    if (!guard) guard.emplace(co_await out->gate.lock());
    auto r = co_await out->sink->wait_ready();
    if (r) r = out->sink->push(std::move(packet));
    if (r) r = co_await out->sink->flush();
    guard.reset();
    if (!r) {
      velmora::log::event(Level::Error, kTarget, "send to peer failed", {{"error", tunnel::debug_string(r.error())}});
      out->last_error->set(tunnel_rpc_error(r.error()));
    }
  }
}

// When the inbound pump last took a packet (ticks of the manager's clock), for the receive time-out's watch.
struct ReceiveWatch {
  std::atomic<velmora::async::MonoTime::rep> last{0};
  std::atomic<bool> timed_out{false};  // set by the watch: the pump takes no further packet
  std::atomic<bool> done{false};       // set by the pump when it ends: the watch reports nothing
};

// deliver_rpc_packet; with `in_place`, a call that a reply completes resumes before this returns (see
// PacketIntake::deliver_in_place).
bool deliver_to(tunnel::ZCPacket packet, PacketIntake& to_server, PacketIntake& to_client, bool in_place) {
  auto header = packet.peer_manager_header();
  if (!header) {
    velmora::log::event(Level::Error, kTarget, "peer manager header not found");
    return true;
  }
  if (header->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::RpcReq)) {
    return to_server.deliver(std::move(packet));
  }
  if (header->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::RpcResp)) {
    return in_place ? to_client.deliver_in_place(std::move(packet)) : to_client.deliver(std::move(packet));
  }
  return true;
}

}  // namespace

bool deliver_rpc_packet(tunnel::ZCPacket packet, PacketIntake& to_server, PacketIntake& to_client) {
  return deliver_to(std::move(packet), to_server, to_client, false);
}

BidirectRpcManager::BidirectRpcManager(boost::asio::any_io_executor ex, velmora::async::Clock& clock)
    : ex_(ex), clock_(&clock), server_(std::make_shared<ServiceRegistry>(), ex, clock), client_(ex, clock) {}

BidirectRpcManager::~BidirectRpcManager() {
  std::lock_guard lock(tasks_mutex_);
  tasks_.reset();
}

std::optional<RpcError> BidirectRpcManager::last_error() const {
  std::lock_guard lock(last_error_->error_mutex);
  return last_error_->error;
}

void BidirectRpcManager::run_with_tunnel(tunnel::TunnelPtr tunnel) {
  auto tasks = std::make_unique<velmora::async::TaskSet<void>>(ex_);
  client_.start();
  server_.start();
  running_->store(true, std::memory_order_relaxed);
  auto server_intake = server_.transport_intake();
  auto server_stream = server_.transport_stream();
  auto client_intake = client_.transport_intake();
  auto client_stream = client_.transport_stream();
  auto [tunnel_stream, tunnel_sink] = tunnel->split();
  {
    std::lock_guard lock(tunnel_mutex_);
    tunnel_ = std::move(tunnel);
  }

  // Outbound: one writer per stream, both ending before the transport counts as stopped. Replies and requests skip
  // their writer while the tunnel takes them at once without waiting (write_at_once); otherwise they queue, so that
  // a call stays free to end at its deadline while the tunnel is stuck.
  auto outbound = std::make_shared<OutboundSide<LastError>>();
  outbound->sink = std::move(tunnel_sink);
  outbound->last_error = last_error_;
  outbound->flushes = dynamic_cast<tunnel::RingSink*>(outbound->sink.get()) == nullptr;
  // An in-process ring takes a packet or refuses it at once and has nothing to flush: there a packet is handed over
  // by a plain call, and a call may send its own pieces too.
  outbound->ex = ex_;
  if (outbound->flushes) {
    server_.set_transport_outlet([outbound](tunnel::ZCPacket& packet) { return send_direct(outbound, true, packet); },
                                 [outbound](tunnel::ZCPacket& packet) { return write_at_once(outbound, true, packet); });
    client_.set_transport_outlet(
        [outbound](tunnel::ZCPacket& packet) { return send_direct(outbound, false, packet); },
        [outbound](tunnel::ZCPacket& packet) { return write_at_once(outbound, false, packet); });
  } else {
    server_.set_transport_outlet([outbound](tunnel::ZCPacket& packet) { return send_direct(outbound, true, packet); },
                                 [outbound](tunnel::ZCPacket& packet) { return send_now(*outbound, true, packet); });
    client_.set_transport_outlet(
        [outbound](tunnel::ZCPacket& packet) { return send_direct(outbound, false, packet); },
        [outbound](tunnel::ZCPacket& packet) { return send_now(*outbound, false, packet); });
  }
  tasks->spawn(
      [](std::shared_ptr<std::atomic<bool>> running, tunnel::StreamPtr from_server, tunnel::StreamPtr from_client,
         std::shared_ptr<OutboundSide<LastError>> out) -> boost::asio::awaitable<void> {
        CloseOutletsOnExit<LastError> close_outlets{out};
        auto ex = co_await boost::asio::this_coro::executor;
        velmora::async::TaskSet<void> writers(ex);
        writers.spawn(write_outbound(std::move(from_server), true, out), "rpc outbound from server");
        writers.spawn(write_outbound(std::move(from_client), false, out), "rpc outbound from client");
        while (co_await writers.join_next()) {
        }
        velmora::log::event(Level::Warn, kTarget, "rpc transport read aborted, exiting");
        running->store(false, std::memory_order_relaxed);
      }(running_, std::move(server_stream), std::move(client_stream), outbound),
      "rpc outbound dispatcher");

  // The receive time-out is kept by a watch of its own: the pump only notes when each packet came, so that no
  // timer is armed and cancelled around every packet.
  std::shared_ptr<ReceiveWatch> watch;
  if (receive_timeout_) {
    watch = std::make_shared<ReceiveWatch>();
    watch->last.store(clock_->now().time_since_epoch().count());
    tasks->spawn(
        [](std::chrono::milliseconds receive_timeout, velmora::async::Clock* clock,
           std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<LastError> last_error,
           std::shared_ptr<ReceiveWatch> w) -> boost::asio::awaitable<void> {
          for (;;) {
            const auto last = w->last.load();
            const velmora::async::MonoTime deadline{velmora::async::MonoTime::duration(last)};
            co_await clock->sleep_until(deadline + receive_timeout);
            if (w->done.load()) co_return;
            if (w->last.load() != last) continue;
            // Nothing came within the time-out: the pump takes no further packet.
            w->timed_out.store(true);
            last_error->set(timeout_rpc_error());
            running->store(false, std::memory_order_relaxed);
            co_return;
          }
        }(*receive_timeout_, clock_, running_, last_error_, watch),
        "rpc receive time-out");
  }

  // Inbound pump.
  tasks->spawn(
      [](velmora::async::Clock* clock, std::shared_ptr<std::atomic<bool>> running, tunnel::StreamPtr stream,
         std::shared_ptr<LastError> last_error, std::shared_ptr<PacketIntake> to_server,
         std::shared_ptr<PacketIntake> to_client, std::shared_ptr<ReceiveWatch> w) -> boost::asio::awaitable<void> {
        for (;;) {
          tunnel::StreamItem item;
          // A packet the tunnel holds already is taken by a plain call, and an empty tunnel is waited on by its
          // bare wait where it has one: no frames of next() around every packet (next() still reports the end
          // and errors).
          std::optional<tunnel::ZCPacket> held = stream->try_next();
          if (!held) {
            if (auto readable = stream->wait_readable()) {
              co_await std::move(*readable);
              held = stream->try_next();
            }
          }
          if (held) {
            item.emplace(std::move(*held));
          } else {
            item = co_await stream->next();
          }
          if (w) {
            if (w->timed_out.load()) break;
            w->last.store(clock->now().time_since_epoch().count());
          }
          if (!item) {
            velmora::log::event(Level::Warn, kTarget, "peer rpc transport read aborted, exiting");
            last_error->set(RpcError::shutdown());
            break;
          }
          if (!*item) {
            velmora::log::event(Level::Error, kTarget, "recv from peer failed",
                                {{"error", tunnel::debug_string(item->error())}});
            last_error->set(tunnel_rpc_error(item->error()));
            break;
          }
          // Each side takes its packet in this task: no queue and no task switch between the tunnel and it. A
          // call that a reply completes resumes right here: this task holds no lock and keeps everything it uses
          // alive itself (a call that ends the manager meanwhile cancels this task, which then stops at its next
          // wait).
          if (!deliver_to(std::move(*item).value(), *to_server, *to_client, true)) {
            break;  // that side is shut down: the manager is being torn down
          }
        }
        if (w) w->done.store(true);
        running->store(false, std::memory_order_relaxed);
      }(clock_, running_, std::move(tunnel_stream), last_error_, std::move(server_intake), std::move(client_intake),
        watch),
      "rpc inbound pump");

  std::lock_guard lock(tasks_mutex_);
  tasks_ = std::move(tasks);
}

boost::asio::awaitable<void> BidirectRpcManager::wait() {
  std::unique_ptr<velmora::async::TaskSet<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks = std::move(tasks_);
  }
  if (!tasks) co_return;
  (void)co_await tasks->join_next();
  tasks->cancel_all();
  while (co_await tasks->join_next()) {
  }
}

}  // namespace tarnwick::rpc
