#pragma once
// What the peer manager's operations and background tasks share. The tasks hold this record (or parts of it),
// never the manager, so releasing the manager aborts them and frees everything.

#include <atomic>
#include <vector>

#include "tarnwick/common/rate_limited_log.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/reserved_peer_ids.hpp"
#include "tarnwick/rpc/packet_intake.hpp"
#include "velmora/async/rwlock.hpp"

namespace tarnwick::peers {

inline constexpr std::string_view kPeerManagerTarget = "tarnwick::peers::peer_manager";
// A decompressed payload never grows past this, whatever its header claims.
inline constexpr std::size_t kMaxDecompressedPayload = 64 * 1024;
// The RPC filter's channel: the filter never waits, so a flood is dropped here instead of growing memory.
inline constexpr std::size_t kRpcChannelCapacity = 1024;

struct SelfCounters {
  stats::MetricCounter self_tx_packets;
  stats::MetricCounter self_tx_bytes;
  stats::MetricCounter compress_tx_bytes_before;
  stats::MetricCounter compress_tx_bytes_after;
};

// One sent packet's own counts, taken as it is sealed and addressed and added to the counters by count_self_tx.
// The plain send path adds them once the datagram is out, so that their cache lines are off the way to the send.
struct SelfTxCounts {
  std::optional<std::uint64_t> before_compression;  // none: not sealed
  std::optional<std::uint64_t> after_compression;   // none: not sealed, or sealing failed
  std::optional<std::uint64_t> addressed;           // the bytes addressed to a peer; none: not addressed
};
void count_self_tx(SelfCounters& counters, const SelfTxCounts& counts);

struct RecvCounters {
  stats::MetricCounter self_rx_bytes;
  stats::MetricCounter self_rx_packets;
  stats::MetricCounter forwarded_bytes;
  stats::MetricCounter forwarded_packets;
  stats::MetricCounter control_forwarded_bytes;
  stats::MetricCounter control_forwarded_packets;
  stats::MetricCounter compress_rx_bytes_before;
  stats::MetricCounter compress_rx_bytes_after;
};

// Made by make_shared only: a receive step that has to wait takes its own count on it.
struct PeerManager::Shared : std::enable_shared_from_this<PeerManager::Shared> {
  Shared(global_ctx::GlobalCtxPtr ctx, std::uint32_t id, SelfCounters counters, RecvCounters received)
      : global_ctx(std::move(ctx)), my_peer_id(id), self_counters(std::move(counters)),
        recv_counters(std::move(received)),
        drop_log(global_ctx->clock(), std::chrono::seconds(10), static_cast<std::size_t>(ReceiveDrop::Count)) {}

  const global_ctx::GlobalCtxPtr global_ctx;
  const std::uint32_t my_peer_id;
  CompressionAlgo data_compress_algo = CompressionAlgo::None;
  bool secure_mode = false;
  // Secure mode without a network secret: the node joined with a credential.
  bool credential_node = false;
  std::shared_ptr<PeerMap> peers;
  std::shared_ptr<ForeignNetworkClient> foreign_network_client;
  std::shared_ptr<ForeignNetworkService> foreign_network_manager;
  std::shared_ptr<RelayPeerMap> relay_peer_map;
  std::shared_ptr<const tunnel::Encryptor> encryptor;
  std::shared_ptr<TrafficRecorder> traffic_recorder;
  std::shared_ptr<common::DropCounters<ReceiveDrop>> drops;
  NetworkRoutePtr route;  // the installed route, or the inert one
  std::shared_ptr<AclFilter> acl_filter;

  velmora::async::RwLock pipeline_lock;  // guards pipeline
  std::vector<PeerPacketFilterPtr> pipeline;
  velmora::async::RwLock nic_pipeline_lock;  // guards nic_pipeline
  std::vector<NicPacketFilterPtr> nic_pipeline;
  // Whether nic_pipeline holds a filter; written under the write side of nic_pipeline_lock. A send that finds it
  // false skips the lock: taking it costs microseconds on the first packet after a quiet spell (cold caches), and
  // a node without outbound filters (the usual case) would pay that on every packet for nothing.
  std::atomic<bool> has_nic_filters{false};
  // The IPv4 source address (bits 0-31, its bytes as they stand in a packet) that every filter of nic_pipeline
  // names as the sole one it may change, with bit 32 set; 0 when they name none or differ. Written with
  // has_nic_filters, before it. The subnet proxy's filter changes only its stack's packets: the node's other
  // stacks (SOCKS5, forwards) send theirs past the lock and the walk.
  std::atomic<std::uint64_t> nic_filters_sole_source{0};
  velmora::async::RwLock exit_nodes_lock;  // guards exit_nodes
  std::vector<boost::asio::ip::address> exit_nodes;

  velmora::async::ShardedMap<std::uint32_t, velmora::async::MonoTime> p2p_demand;
  std::shared_ptr<P2pDemandSignal> p2p_demand_signal;
  std::shared_ptr<ReservedPeerIds> reserved_peer_ids = std::make_shared<ReservedPeerIds>();

  SelfCounters self_counters;
  RecvCounters recv_counters;
  common::RateLimitedLog drop_log;

  // Counts a drop and logs it (rate-limited per reason).
  void drop(ReceiveDrop reason, velmora::log::Level level, std::string_view message,
            std::vector<velmora::log::Field> fields = {});
};

// Whether send_msg_internal starts with its plain step, or its caller made that attempt already (which declined).
enum class PlainAttempt { Try, AlreadyMade };
// One packet with a complete header to one peer (the send path's last step; the receive task's forwarding).
boost::asio::awaitable<CommonResult<void>> send_msg_internal(PeerManager::Shared& shared, tunnel::ZCPacket packet,
                                                             std::uint32_t dst_peer_id, TrafficRecorder* recorder,
                                                             PlainAttempt attempt = PlainAttempt::Try);
// A sent packet's count that the traffic recorder could not take at once: await `record_tx` with it.
struct TxRecord {
  std::uint32_t dst = 0;
  std::uint8_t type = 0;
  std::uint64_t length = 0;
};
// The common case of send_msg_internal as a plain call: a packet for this node or a directly connected peer that
// its connection takes at once (or refuses at once). Gives the result, with `record_later` set when the recorder
// must still be awaited; empty, with `packet` still the caller's, when send_msg_internal has to run instead.
std::optional<CommonResult<void>> try_send_msg_internal_now(PeerManager::Shared& shared, tunnel::ZCPacket& packet,
                                                            std::uint32_t dst_peer_id, TrafficRecorder* recorder,
                                                            std::optional<TxRecord>& record_later);
// The receive task: until the channel closes.
// The receive task. While it runs, `turn` (when given) lets the connections' loops handle a packet themselves when
// the channel is empty (see packet_sender.hpp).
boost::asio::awaitable<void> start_peer_recv(std::shared_ptr<PeerManager::Shared> shared,
                                             velmora::async::Receiver<tunnel::ZCPacket> receiver,
                                             std::shared_ptr<ReceiveTurn> turn = nullptr);
// One packet of the receive task.
boost::asio::awaitable<void> handle_received_packet(PeerManager::Shared& shared, tunnel::ZCPacket packet);
// Decompression of a received packet in place (error texts as the log shows them).
velmora::Result<void, std::string> decompress_received(tunnel::ZCPacket& packet);
bool has_directly_connected_conn(const PeerManager::Shared& shared, std::uint32_t peer_id);
void mark_p2p_demand(PeerManager::Shared& shared, std::uint32_t peer_id);
// The same with the flags the caller already read for this packet (one snapshot per packet).
void mark_p2p_demand(PeerManager::Shared& shared, std::uint32_t peer_id, const ::common::FlagsInConfig& flags);
// Relay data of the receive path: types 1, 11, 12, 16-19, and a type-10 packet around one of those (or around
// another type-10, or around nothing readable).
bool is_relay_data(const tunnel::ZCPacket& packet);
std::optional<std::uint8_t> foreign_inner_packet_type(const tunnel::ZCPacket& packet);

// The built-in inbound filters (they hold the shared record weakly: it holds them).
// With `turn`, the last packet a connection handles in its own loop for now is sent to the NIC channel in place:
// the receiver's plain taker takes it by a plain call, or a receiver without one is resumed in place (see
// PeerManager::make_nic_channel).
// `worker_nics`: one channel per connection worker (may be empty), for the packets a worker handles.
PeerPacketFilterPtr make_nic_delivery_filter(velmora::async::Sender<tunnel::ZCPacket> nic,
                                             std::vector<velmora::async::Sender<tunnel::ZCPacket>> worker_nics,
                                             std::weak_ptr<PeerManager::Shared> shared,
                                             std::shared_ptr<const ReceiveTurn> turn = nullptr);
// The RPC filter hands requests and replies to the RPC server's and client's receive steps in the receive task
// (they never wait); only while those are gone do packets go to the bounded `rpc` channel (dropped when full).
PeerPacketFilterPtr make_rpc_filter(velmora::async::Sender<tunnel::ZCPacket> rpc,
                                    std::weak_ptr<rpc::PacketIntake> to_server,
                                    std::weak_ptr<rpc::PacketIntake> to_client,
                                    std::weak_ptr<PeerManager::Shared> shared);
PeerPacketFilterPtr make_pass_through_filter();

RecvCounters make_recv_counters(stats::StatsManager& stats, const std::string& network_name);

}  // namespace tarnwick::peers
