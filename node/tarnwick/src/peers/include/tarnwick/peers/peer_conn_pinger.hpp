#pragma once
// The pinger of one peer connection: it pings the peer over that connection, keeps the connection's round-trip and
// loss statistics, and declares the connection dead at the fifth failed ping in a row during which nothing at all
// came in from the peer.
//
// Three kinds of task: the pinger task (run_pingpong: collects results, applies the closing rule), the controller
// (a one-second tick asking PingIntervalController whether to ping; at most six ping tasks held) and one task per
// ping (pingpong_once: one 40-byte Ping, its Pong within 2 seconds). The rate adapts: an idle healthy connection
// settles at a ping every 16 to 32 seconds; loss, or traffic going out with nothing coming back, brings it back to
// one a second.
//
// Threads: all tasks run on the connection's executor; the shared cells are single atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "tarnwick/tunnel/mpsc.hpp"
#include "tarnwick/tunnel/sample_window.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers {

using PongPacket = std::shared_ptr<const tunnel::ZCPacket>;
using PongSender = velmora::async::BroadcastSender<PongPacket>;
using LatencyWindow = tunnel::SampleWindow<15>;
using LossWindow = tunnel::SampleWindow<100>;

// The four control-traffic counters of a connection, labelled with its network name.
struct ControlCounters {
  stats::MetricCounter bytes_tx;
  stats::MetricCounter packets_tx;
  stats::MetricCounter bytes_rx;
  stats::MetricCounter packets_rx;
  static ControlCounters of(stats::StatsManager& stats, const std::string& network_name);
};

struct ThroughputSnapshot {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  static ThroughputSnapshot of(const tunnel::Throughput& t);
};

// Decides on every tick whether to ping. `lower_chance` is the 1-in-5 draw (true: lower the back-off by one);
// tests pass a fixed answer.
class PingIntervalController {
 public:
  static constexpr std::int32_t kMaxBackoffIdx = 5;

  PingIntervalController(std::shared_ptr<tunnel::Throughput> throughput,
                         std::shared_ptr<std::atomic<std::uint32_t>> loss_counter, velmora::async::Clock& clock,
                         std::function<bool()> lower_chance = {});

  // Waits for the next one-second tick (the first is due at creation; missed ticks come one after another).
  boost::asio::awaitable<void> await_tick();
  // Counts a tick without waiting (what await_tick does once the timer fired).
  void tick() { ++logic_time_; }
  bool should_ping();

  std::uint64_t logic_time() const { return logic_time_; }
  std::int32_t backoff_idx() const { return backoff_idx_; }
  // PingIntervalController { throughput: ..., loss_counter: n, logic_time: n, ... }
  std::string debug_string() const;

 private:
  std::shared_ptr<tunnel::Throughput> throughput_;
  std::shared_ptr<std::atomic<std::uint32_t>> loss_counter_;
  std::uint64_t logic_time_ = 0;
  std::uint64_t last_send_logic_time_ = 0;
  std::int32_t backoff_idx_ = 0;
  ThroughputSnapshot last_throughput_;
  velmora::async::Clock& clock_;
  velmora::async::MonoTime next_tick_;
  std::function<bool()> lower_chance_;
};

// A ping's outcome: the round trip in microseconds, or why it failed.
using PingResult = velmora::Result<std::uint64_t, CommonError>;

struct PingerParts {
  tunnel::MpscTunnelSender sink;
  PongSender pong_sender;
  std::shared_ptr<LatencyWindow> latency_window;
  std::shared_ptr<std::atomic<std::uint32_t>> loss_rate_percent;
  std::shared_ptr<tunnel::Throughput> throughput;
  ControlCounters counters;
  std::uint32_t my_peer_id = 0;
  std::uint32_t peer_id = 0;
};

class PeerConnPinger {
 public:
  PeerConnPinger(PingerParts parts, boost::asio::any_io_executor ex, velmora::async::Clock& clock,
                 std::function<bool()> lower_chance = {});
  PeerConnPinger(const PeerConnPinger&) = delete;
  PeerConnPinger& operator=(const PeerConnPinger&) = delete;

  // Runs the controller and collects results until the closing rule fires or no result can come any more.
  boost::asio::awaitable<void> run_pingpong();

  // One ping over `sink` and the wait (at most 2 seconds) for its pong on `pongs`.
  static boost::asio::awaitable<PingResult> pingpong_once(std::uint32_t my_peer_id, std::uint32_t peer_id,
                                                          std::uint32_t seq, PongSender pong_sender,
                                                          tunnel::MpscTunnelSender sink, ControlCounters counters,
                                                          velmora::async::Clock& clock);
  // The 40-byte ping packet of `seq`.
  static tunnel::ZCPacket make_ping(std::uint32_t my_peer_id, std::uint32_t peer_id, std::uint32_t seq);

  // PeerConnPinger { my_peer_id: 1, peer_id: 2 }
  std::string debug_string() const;

 private:
  PingerParts parts_;
  velmora::async::Clock& clock_;
  std::function<bool()> lower_chance_;
  velmora::async::ReapedTaskSet tasks_;
};

}  // namespace tarnwick::peers
