#pragma once
// The calling half of RPC. A ScopedRpcClient is bound to (from peer, to peer, domain); each call encodes the
// request, compresses it when the destination is known to accept zstd, cuts it into pieces, queues them into the
// client's call-side tunnel and waits under the call's time-out for the merged reply. The receive loop matches
// reply pieces to waiting calls; a second task forgets what destinations announced after two minutes of silence.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/proto/service.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/rpc/deadline_sweeper.hpp"
#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/rpc/packet_intake.hpp"
#include "tarnwick/rpc/rpc_error.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "tarnwick/tunnel/mpsc.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/flat_hash_map.hpp"

namespace tarnwick::rpc {

struct InflightRequestKey {
  std::uint32_t from_peer_id = 0;
  std::uint32_t to_peer_id = 0;
  std::int64_t transaction_id = 0;
  bool operator==(const InflightRequestKey&) const = default;
};
std::string debug_string(const InflightRequestKey& key);
struct InflightRequestKeyHash {
  std::size_t operator()(const InflightRequestKey& k) const {
    return (std::size_t(k.from_peer_id) << 32 ^ k.to_peer_id) * 0x9e3779b97f4a7c15ULL ^
           std::hash<std::int64_t>()(k.transaction_id);
  }
};

// What a waiting call is handed: its merged reply, or the time-out the deadline sweeper declared.
using RpcReply = velmora::Result<ReceivedPacket, RpcError>;

// The call takes the first value handed to it (its reply, or the time-out); whatever comes after is refused. The
// receive step takes the sender out of the entry with the reply, so that it hands the reply over once it has
// released the table's lock; an entry without a sender has had its answer.
struct InflightRequest {
  PacketMerger merger;
  std::chrono::steady_clock::time_point start_time;
  std::optional<velmora::async::OneshotSender<RpcReply>> sender;
};
// The type with its sender and start time, as the warning about a reply without its call lists the table.
std::string debug_string(const InflightRequest& entry);


struct PeerRpcInfo {
  std::uint32_t peer_id = 0;
  std::optional<velmora::async::MonoTime> last_update;
  ::common::RpcCompressionInfo compression_info;
};

// The tables a client shares with its handles and tasks.
struct RpcClientShared {
  // Open addressing: a call's entry takes a slot of the shard's array rather than a node of its own.
  velmora::async::ShardedMap<InflightRequestKey, InflightRequest, InflightRequestKeyHash,
                             std::equal_to<InflightRequestKey>,
                             velmora::FlatHashMap<InflightRequestKey, InflightRequest, InflightRequestKeyHash>>
      inflight_requests{16};
  velmora::async::ShardedMap<std::uint32_t, PeerRpcInfo> peer_infos{16};
  std::shared_ptr<stats::StatsManager> stats_manager;
  velmora::async::Clock* clock = nullptr;

  // The time-outs of the calls in flight: the sweeper hands a call whose time is up a time-out.
  DeadlineSweeper<InflightRequestKey> deadlines;
};

// Removes a call's entry, releasing its merger and its reply sender.
void rpc_client_remove_inflight(RpcClientShared& shared, const InflightRequestKey& key);

// The next transaction id of the process (a counter started at a random 64-bit value).
std::int64_t next_rpc_transaction_id();
// The counter's value before adding 1; the largest value is followed by the smallest.
std::int64_t take_transaction_id(std::atomic<std::int64_t>& counter);

namespace detail {
class PacketQueue;
}  // namespace detail

// The handle the generated client stubs call through (it implements the protocol layer's RpcClient).
class ScopedRpcClient final : public proto::RpcClient {
 public:
  ScopedRpcClient(std::string domain_name, tunnel::MpscTunnelSender sender, std::shared_ptr<RpcClientShared> shared,
                  std::uint32_t from_peer_id, std::uint32_t to_peer_id)
      : domain_name_(std::move(domain_name)), sender_(std::move(sender)), shared_(std::move(shared)),
        from_peer_id_(from_peer_id), to_peer_id_(to_peer_id) {}
  // The same with the request queue's own sender beside it: a call whose pieces all fit in the queue at once
  // queues them without waiting and leaves its time-out to the client's deadline sweeper.
  // `queue`, when given, is the request queue itself: its transport outlet (if one is installed) may then take a
  // piece at once, while nothing is queued before it.
  ScopedRpcClient(std::string domain_name, tunnel::MpscTunnelSender sender,
                  velmora::async::Sender<tunnel::ZCPacket> direct, std::shared_ptr<RpcClientShared> shared,
                  std::uint32_t from_peer_id, std::uint32_t to_peer_id,
                  std::shared_ptr<detail::PacketQueue> queue = nullptr)
      : domain_name_(std::move(domain_name)), sender_(std::move(sender)), direct_(std::move(direct)),
        queue_(std::move(queue)), shared_(std::move(shared)), from_peer_id_(from_peer_id), to_peer_id_(to_peer_id) {}

  // One call of target.method_index (1-based) of target.service_name in this handle's domain; method_name
  // labels the statistics. Gives the encoded response, or an RpcError. Any task may call; the in-flight entry is
  // removed on every way out, also when the caller abandons the call.
  proto::RpcTask<std::string> call(BaseController controller, proto::RpcCallTarget target,
                                   std::string request) override;
  // The same with the target's parts given one by one.
  proto::RpcTask<std::string> call(BaseController controller, std::string service_name, std::string method_name,
                                   std::uint8_t method_index, std::string request);

  std::uint32_t from_peer_id() const { return from_peer_id_; }
  std::uint32_t to_peer_id() const { return to_peer_id_; }

 private:
  // The call itself, for both forms above.
  proto::RpcTask<std::string> call_named(BaseController controller, std::string service_name,
                                         std::string method_name, std::uint8_t method_index, std::string request);
  // The pieces from `first` on through the waiting queue, then the reply, all under `limit` when one is given.
  boost::asio::awaitable<RpcReply> send_and_wait(RpcPieces& packets, std::size_t first,
                                                 velmora::async::OneshotReceiver<RpcReply>& reply_rx,
                                                 std::optional<velmora::async::Duration> limit);

  std::string domain_name_;
  tunnel::MpscTunnelSender sender_;
  std::optional<velmora::async::Sender<tunnel::ZCPacket>> direct_;
  std::shared_ptr<detail::PacketQueue> queue_;
  std::shared_ptr<RpcClientShared> shared_;
  std::uint32_t from_peer_id_;
  std::uint32_t to_peer_id_;
};

class RpcClient {
 public:
  // Creates the two packet queues between the calls and the transport on `ex`. `clock` drives the peer-table
  // expiry and the call time-outs, and must outlive the client.
  explicit RpcClient(boost::asio::any_io_executor ex, velmora::async::Clock& clock = velmora::async::real_clock());
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Starts the peer-table expiry, the deadline sweeper and the receive loop; once.
  void start();
  void set_stats_manager(std::shared_ptr<stats::StatsManager> stats) { shared_->stats_manager = std::move(stats); }

  // Reply packets (type 9) go in here.
  tunnel::MpscTunnelSender transport_sink();
  // The same step without the queue, for a transport that reads the tunnel itself (see packet_intake.hpp).
  std::shared_ptr<PacketIntake> transport_intake();
  // The request pieces calls want sent; taken once.
  tunnel::StreamPtr transport_stream();
  // Lets a call hand its pieces straight to the transport while nothing is queued before them. Only for an outlet
  // that never waits on the transport (an in-process ring): a call must stay free to end at its deadline.
  void set_transport_outlet(TransportOutlet outlet, ImmediateOutlet immediate = {});

  ScopedRpcClient scoped(std::uint32_t from_peer_id, std::uint32_t to_peer_id, std::string domain_name);
  const std::shared_ptr<RpcClientShared>& shared() const { return shared_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<RpcClientShared> shared_;
  std::mutex tunnels_mutex_;
  std::shared_ptr<detail::PacketQueue> requests_;  // calls -> transport
  std::shared_ptr<detail::PacketQueue> replies_;   // transport -> receive loop
  std::shared_ptr<PacketIntake> intake_;
  velmora::async::ReapedTaskSet tasks_;
};

}  // namespace tarnwick::rpc
