/*
 * Measures round-trip time and loss on a peer connection by sending numbered pings and waiting for
 * pongs that carry the same number. run_pingpong starts a controller task that wakes on a
 * one-second tick, asks PingIntervalController whether a ping is due and spawns a separate task
 * for it; outcomes return to run_pingpong through a channel. There they become latency samples, a
 * loss percentage and a count of recent losses. That count is shared: the receiving loop raises
 * and resets it, while the controller reads it to drop its backoff. Once losses build up with no
 * incoming packets, run_pingpong returns, after setting the flag that ends the controller.
 */
#include "tarnwick/peers/peer_conn_pinger.hpp"

#include <cstring>
#include <random>

#include "velmora/async/channel.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_conn_pinger";
constexpr auto kTick = std::chrono::seconds(1);
// Longer than kTick, so with no backoff several pings can be in flight at once; this is why a pong
// has to be matched by its number.
constexpr auto kPongWait = std::chrono::seconds(2);
constexpr std::size_t kResultSlots = 100;
// Tested with > before a new ping is spawned: the set is drained to 5 and can then hold 6.
// Draining waits for a ping to finish, which also delays the controller's next tick.
constexpr std::size_t kMaxHeldPings = 5;
constexpr std::uint32_t kCloseAfterLosses = 4;

bool one_in_five() {
  // One generator per thread, so concurrent callers share no random state. The distribution
  // includes both ends, 0 to 4, which gives the one-in-five chance.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 4)(generator) == 0;
}

std::string result_text(const PingResult& r) {
  return r ? "Ok(" + std::to_string(*r) + ")" : "Err(" + r.error().debug() + ")";
}

std::string snapshot_text(const ThroughputSnapshot& t) {
  return "Throughput { tx_bytes: " + std::to_string(t.tx_bytes) + ", rx_bytes: " + std::to_string(t.rx_bytes) +
         ", tx_packets: " + std::to_string(t.tx_packets) + ", rx_packets: " + std::to_string(t.rx_packets) + " }";
}

// Receives pongs until one carries `seq`.
boost::asio::awaitable<velmora::Result<void, velmora::async::RecvError>> wait_pong(
    velmora::async::BroadcastReceiver<PongPacket>& pongs, std::uint32_t seq) {
  // Pongs for other pings arrive here too and are skipped. The loop has no time limit of its own,
  // so the caller must bound it. A receive error, lagging included, ends the wait at once and is
  // later counted as a lost ping.
  for (;;) {
    auto pong = co_await pongs.recv();
    if (!pong) co_return velmora::err(pong.error());
    auto payload = (*pong)->payload();
    // Guards the four-byte copy below against reading past a short payload; such a packet is
    // ignored, not treated as an error.
    if (payload.size() < 4) continue;
    std::uint32_t got = 0;
    std::memcpy(&got, payload.data(), 4);  // little-endian on every platform the node runs on
    if (got == seq) co_return velmora::Result<void, velmora::async::RecvError>{};
  }
}

std::string recv_error_debug(const velmora::async::RecvError& e) {
  if (e.code == velmora::async::RecvErrc::lagged) return "Lagged(" + std::to_string(e.missed) + ")";
  return "Closed";
}

// Parameters other than the clock are taken by value because the coroutine outlives the loop pass
// that spawned it. The clock is held by reference and must outlive the task.
boost::asio::awaitable<void> ping_task(std::uint32_t my_peer_id, std::uint32_t peer_id, std::uint32_t seq,
                                       PongSender pong_sender, tunnel::MpscTunnelSender sink, ControlCounters counters,
                                       velmora::async::Sender<PingResult> results, velmora::async::Clock& clock) {
  PingResult result = co_await PeerConnPinger::pingpong_once(my_peer_id, peer_id, seq, std::move(pong_sender),
                                                             std::move(sink), std::move(counters), clock);
  auto delivered = co_await results.send(std::move(result));
  if (!delivered) {
    velmora::log::event(velmora::log::Level::Info, kLogTarget, "pingpong task send result error, exit..",
                        {{"e", std::string(delivered.error().message())}});
  }
}

boost::asio::awaitable<void> controller_task(std::unique_ptr<PingIntervalController> controller, PingerParts parts,
                                             velmora::async::Sender<PingResult> results,
                                             std::shared_ptr<std::atomic<std::uint32_t>> stopped,
                                             velmora::async::Clock& clock) {
  auto executor = co_await boost::asio::this_coro::executor;
  velmora::async::TaskSet<void> ping_tasks(executor);
  std::uint32_t seq = 0;
  for (;;) {
    // The stop flag is read only after a tick, so the controller can linger for about a second
    // after run_pingpong finishes. Returning also destroys ping_tasks, which this coroutine owns.
    co_await controller->await_tick();
    if (stopped->load() != 0) co_return;
    while (ping_tasks.size() > kMaxHeldPings) (void)co_await ping_tasks.join_next();
    if (!controller->should_ping()) continue;
    VELMORA_LOG_DEBUG(kLogTarget, "pingpong controller send pingpong task, seq: {}, node_id: {}, controller: {}", seq,
                      parts.my_peer_id, controller->debug_string());
    ping_tasks.spawn(ping_task(parts.my_peer_id, parts.peer_id, seq, parts.pong_sender, parts.sink, parts.counters,
                               results, clock),
                     "pingpong_once");
    // Advances only when a ping is spawned, so ticks that are skipped leave no gaps in the
    // numbering.
    ++seq;
  }
}

}  // namespace

// Four separate relaxed loads: traffic may move between them, so the fields need not belong to the
// same instant.
ThroughputSnapshot ThroughputSnapshot::of(const tunnel::Throughput& t) {
  return {t.tx_bytes.load(std::memory_order_relaxed), t.rx_bytes.load(std::memory_order_relaxed),
          t.tx_packets.load(std::memory_order_relaxed), t.rx_packets.load(std::memory_order_relaxed)};
}

// last_throughput_ is read through the member throughput_, since the parameter has been moved
// from; throughput_ must therefore be declared first in the class. Starting next_tick_ at the
// current time makes the first tick due immediately. An empty lower_chance selects one_in_five.
PingIntervalController::PingIntervalController(std::shared_ptr<tunnel::Throughput> throughput,
                                               std::shared_ptr<std::atomic<std::uint32_t>> loss_counter,
                                               velmora::async::Clock& clock, std::function<bool()> lower_chance)
    : throughput_(std::move(throughput)), loss_counter_(std::move(loss_counter)),
      last_throughput_(ThroughputSnapshot::of(*throughput_)), clock_(clock), next_tick_(clock.now()),
      lower_chance_(lower_chance ? std::move(lower_chance) : std::function<bool()>(one_in_five)) {}

boost::asio::awaitable<void> PingIntervalController::await_tick() {
  co_await clock_.sleep_until(next_tick_);
  // Whole seconds after the first tick: every connection's controller on a thread then ticks in one wake-up.
  next_tick_ = velmora::async::next_tick(next_tick_, kTick);
  tick();
}

// Call once per tick: it compares traffic with the previous call and, when it returns true,
// records the send and lengthens the next interval.
bool PingIntervalController::should_ping() {
  const ThroughputSnapshot cur = ThroughputSnapshot::of(*throughput_);
  // Any outstanding loss, or packets sent since the last call with none received, drops the
  // interval back to one tick. While the loss count stays nonzero this repeats on each call,
  // cancelling the increment made after a send.
  if (loss_counter_->load(std::memory_order_relaxed) != 0) {
    backoff_idx_ = 0;
  } else if (cur.tx_packets > last_throughput_.tx_packets && cur.rx_packets <= last_throughput_.rx_packets) {
    backoff_idx_ = 0;
  }
  // Updated even when no ping is due, so the comparison above covers one call to the next, not the
  // time since the last ping.
  last_throughput_ = cur;
  // The shift yields zero until 2^backoff_idx_ logical ticks have passed since the last send. With
  // index 2 and a last send at 10, time 13 gives 3 >> 2 = 0 and no ping, while 14 gives 4 >> 2 = 1
  // and a ping.
  if (((logic_time_ - last_send_logic_time_) >> backoff_idx_) == 0) return false;
  backoff_idx_ = std::min(backoff_idx_ + 1, kMaxBackoffIdx);
  // Applies only when the raised index is at the cap or one below it. An occasional step back
  // varies the longest intervals instead of leaving them fixed.
  if (backoff_idx_ > kMaxBackoffIdx - 2 && lower_chance_()) --backoff_idx_;
  last_send_logic_time_ = logic_time_;
  return true;
}

std::string PingIntervalController::debug_string() const {
  return "PingIntervalController { throughput: " + snapshot_text(ThroughputSnapshot::of(*throughput_)) +
         ", loss_counter: " + std::to_string(loss_counter_->load()) + ", logic_time: " + std::to_string(logic_time_) +
         ", last_send_logic_time: " + std::to_string(last_send_logic_time_) +
         ", backoff_idx: " + std::to_string(backoff_idx_) + ", max_backoff_idx: " + std::to_string(kMaxBackoffIdx) +
         ", last_throughput: " + snapshot_text(last_throughput_) + " }";
}

PeerConnPinger::PeerConnPinger(PingerParts parts, boost::asio::any_io_executor ex, velmora::async::Clock& clock,
                               std::function<bool()> lower_chance)
    : parts_(std::move(parts)), clock_(clock), lower_chance_(std::move(lower_chance)), tasks_(std::move(ex)) {}

std::string PeerConnPinger::debug_string() const {
  return "PeerConnPinger { my_peer_id: " + std::to_string(parts_.my_peer_id) +
         ", peer_id: " + std::to_string(parts_.peer_id) + " }";
}

tunnel::ZCPacket PeerConnPinger::make_ping(std::uint32_t my_peer_id, std::uint32_t peer_id, std::uint32_t seq) {
  std::array<std::uint8_t, 4> payload;
  // Copies the number in native byte order, the same way wait_pong reads it back; both sides of
  // this encoding must change together.
  std::memcpy(payload.data(), &seq, 4);
  tunnel::ZCPacket packet = tunnel::ZCPacket::from_payload(payload);
  packet.fill_peer_manager_header(my_peer_id, peer_id, tunnel::PacketType::Ping);
  return packet;
}

boost::asio::awaitable<PingResult> PeerConnPinger::pingpong_once(std::uint32_t my_peer_id, std::uint32_t peer_id,
                                                                 std::uint32_t seq, PongSender pong_sender,
                                                                 tunnel::MpscTunnelSender sink,
                                                                 ControlCounters counters,
                                                                 velmora::async::Clock& clock) {
  // Subscribing before the send matters: a pong that arrived before the subscription existed could
  // be missed and the ping reported as lost.
  auto pongs = pong_sender.subscribe();
  tunnel::ZCPacket ping = make_ping(my_peer_id, peer_id, seq);
  // Taken now because the packet is moved into the sink, yet its size is counted only after the
  // send succeeds.
  const std::size_t len = ping.size();
  auto sent = co_await sink.send(std::move(ping));
  if (!sent) co_return velmora::err(CommonError::TunnelError{std::move(sent).error()});
  counters.bytes_tx.add(len);
  counters.packets_tx.inc();
  // Started after the send completes, so time spent waiting on the sink is not part of the
  // latency.
  const auto start = clock.now();
  auto waited = co_await velmora::async::timeout(clock, kPongWait, wait_pong(pongs, seq));
  if (velmora::log::enabled(velmora::log::Level::Trace, kLogTarget)) {
    std::string resp = "Err(Elapsed(()))";
    if (waited) resp = *waited ? "Ok(Ok(()))" : "Ok(Err(" + recv_error_debug(waited->error()) + "))";
    velmora::log::event(velmora::log::Level::Trace, kLogTarget, "wait ping response done", {{"resp", resp}});
  }
  // Two layers of failure: an empty outer result means the time ran out, an inner error means the
  // pong channel failed. The outer one must be tested first.
  if (!waited) co_return velmora::err(wait_resp_error("wait ping response timeout"));
  if (!*waited) co_return velmora::err(wait_resp_error("wait ping response error: " + recv_error_debug(waited->error())));
  const auto end = clock.now();
  // Keeps a zero or negative difference from being cast to a huge unsigned value.
  if (end <= start) co_return std::uint64_t{0};
  co_return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

boost::asio::awaitable<void> PeerConnPinger::run_pingpong() {
  LossWindow loss_window;
  auto loss_counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto stopped = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto [results_tx, results] = velmora::async::channel<PingResult>(kResultSlots);
  auto controller = std::make_unique<PingIntervalController>(parts_.throughput, loss_counter, clock_, lower_chance_);
  // The controller receives the only results sender, along with its own copy of parts_; this
  // function keeps just the receiving end.
  tasks_.spawn(controller_task(std::move(controller), parts_, std::move(results_tx), stopped, clock_),
               "pingpong_controller");
  std::uint64_t last_rx_packets = parts_.throughput->rx_packets.load(std::memory_order_relaxed);
  for (;;) {
    auto next = co_await results.recv();
    if (!next) break;
    const PingResult& result = *next;
    if (!result) {
      loss_window.push(1);
      // Failures of every kind count here, a failed send as well as a timeout. A successful ping
      // does not clear the counter by itself; only a change in rx_packets does.
      loss_counter->fetch_add(1);
    } else {
      // Microseconds fit in 32 bits here, as the wait for a pong is limited to about two seconds,
      // or 2,000,000.
      parts_.latency_window->push(static_cast<std::uint32_t>(*result));
      loss_window.push(0);
    }
    const double loss_rate_1 = static_cast<double>(loss_window.sum()) / static_cast<double>(loss_window.count());
    if (velmora::log::enabled(velmora::log::Level::Trace, kLogTarget)) {
      velmora::log::event(velmora::log::Level::Trace, kLogTarget, "pingpong task recv pingpong_once result",
                          {{"ret", result_text(result)},
                           {"self", debug_string()},
                           {"loss_rate_1", std::to_string(loss_rate_1)}});
    }
    const std::uint64_t current_rx = parts_.throughput->rx_packets.load(std::memory_order_relaxed);
    if (current_rx != last_rx_packets) loss_counter->store(0);
    VELMORA_LOG_DEBUG(kLogTarget, "loss_counter: {}, loss_rate_1: {}, cur_rx_packets: {}, last_rx: {}, node_id: {}",
                      loss_counter->load(), loss_rate_1, current_rx, last_rx_packets, parts_.my_peer_id);
    // With rx_packets unchanged, failures take the counter through 1, 2, 3 and 4, and the fifth
    // gives 5 > 4 and ends the loop. Any incoming packet seen above has already reset it to 0, so
    // a peer that still sends traffic is kept despite lost pings.
    if (loss_counter->load() > kCloseAfterLosses) {
      velmora::log::event(velmora::log::Level::Warn, kLogTarget,
                          "pingpong loss too much pingpong packet and no other ingress packets, closing the connection",
                          {{"ret", result_text(result)},
                           {"self", debug_string()},
                           {"loss_rate_1", std::to_string(loss_rate_1)},
                           {"loss_counter", std::to_string(loss_counter->load())},
                           {"last_rx_packets", std::to_string(last_rx_packets)},
                           {"current_rx_packets", std::to_string(current_rx)}});
      break;
    }
    last_rx_packets = parts_.throughput->rx_packets.load(std::memory_order_relaxed);
    const double percent = std::clamp(loss_rate_1 * 100.0, 0.0, 4294967295.0);
    // The fraction is dropped: a sum of 1 over a count of 3 is stored as 33. The round that ends
    // the loop does not reach this store, so the previous percentage remains.
    parts_.loss_rate_percent->store(static_cast<std::uint32_t>(percent));
  }
  stopped->store(1);
  results.close();
}

}  // namespace tarnwick::peers
