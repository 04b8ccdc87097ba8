#pragma once
// The serving half of RPC: reads request pieces from its end of an in-memory tunnel pair, merges them, serves
// each complete request in a task of its own through the service registry, and sends the reply pieces back.
//
// Hardening beyond the wire protocol: a request whose RpcPacket names another sender than its peer header is
// refused; each sending peer may have at most kMaxMergersPerPeer requests being reassembled and
// kMaxRequestsPerPeer in service at once; a negative timeout_ms counts as the default 5000 ms.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/rpc/deadline_sweeper.hpp"
#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/rpc/packet_intake.hpp"
#include "tarnwick/rpc/service_registry.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "tarnwick/tunnel/mpsc.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::rpc {

inline constexpr std::size_t kMaxMergersPerPeer = 16;
inline constexpr std::size_t kMaxRequestsPerPeer = 64;
inline constexpr std::int32_t kDefaultTimeoutMs = 5000;

// A request in service under the server's deadline sweeper: at its deadline the sweeper marks it and cancels its
// task, which then answers with the time-out.
struct ServedRequest {
  velmora::async::TaskCanceller canceller;
  std::atomic<bool> timed_out{false};
};

struct RpcServerShared {
  velmora::async::ShardedMap<PacketMergerKey, PacketMerger, PacketMergerKeyHash> packet_mergers{16};
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<stats::StatsManager> stats_manager;
  velmora::async::Clock* clock = nullptr;
  std::mutex per_peer_mutex;
  std::unordered_map<std::uint32_t, std::size_t> mergers_per_peer;
  std::unordered_map<std::uint32_t, std::size_t> requests_per_peer;
  DeadlineSweeper<std::shared_ptr<ServedRequest>> deadlines;
};

namespace detail {
class PacketQueue;
}  // namespace detail

class RpcServer {
 public:
  RpcServer(std::shared_ptr<ServiceRegistry> registry, boost::asio::any_io_executor ex,
            velmora::async::Clock& clock = velmora::async::real_clock());
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  const std::shared_ptr<ServiceRegistry>& registry() const { return shared_->registry; }
  // Attach before start(); start() copies what it finds.
  void set_stats_manager(std::shared_ptr<stats::StatsManager> stats) { shared_->stats_manager = std::move(stats); }
  // Starts the receive loop, the deadline sweeper and the merger sweep; once.
  void start();
  // Request packets (type 8) go in here.
  tunnel::MpscTunnelSender transport_sink();
  // The same step without the queue, for a transport that reads the tunnel itself (see packet_intake.hpp).
  std::shared_ptr<PacketIntake> transport_intake();
  // Lets request tasks hand their reply pieces straight to the transport (see packet_intake.hpp).
  void set_transport_outlet(TransportOutlet outlet, ImmediateOutlet immediate = {});
  // The reply packets to move into the real tunnel; taken once.
  tunnel::StreamPtr transport_stream();
  // Mergers waiting for more pieces (for tests and diagnostics).
  std::size_t pending_mergers() const { return shared_->packet_mergers.len(); }
  // Requests in service under a time limit (for tests and diagnostics).
  std::size_t requests_in_service() const { return shared_->deadlines.pending(); }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<RpcServerShared> shared_;
  std::shared_ptr<velmora::async::ReapedTaskSet> tasks_;
  std::mutex tunnels_mutex_;
  std::shared_ptr<detail::PacketQueue> requests_;  // transport -> receive loop
  std::shared_ptr<detail::PacketQueue> replies_;   // request tasks -> transport
  // What services see as the tunnel of their request: the server's own in-memory end.
  std::shared_ptr<const ::common::TunnelInfo> end_info_;
  std::shared_ptr<PacketIntake> intake_;
};

}  // namespace tarnwick::rpc
