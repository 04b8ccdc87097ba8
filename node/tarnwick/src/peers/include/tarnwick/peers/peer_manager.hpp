#pragma once
// The per-instance hub of the mesh node: the table of directly connected peers, the route, RPC over peer packets,
// the hosted and client foreign networks, the session store, the two packet pipelines, the counters and the
// manager's own tasks.
//
// Life: PeerManager::create (the instance, from its configuration) -> run() once (installs the route and the
// built-in filters, starts the RPC manager, the receive task and the maintenance tasks) -> tunnels arrive through
// add_tunnel_as_server / add_client_tunnel, IP packets leave through send_msg_by_ip, packets for this node's
// interface come out of the NIC channel -> released by the instance; releasing aborts the tasks.
//
// Data path:
//   send_msg_by_ip: header, outbound filters, destinations (v4/v6, broadcast, exit nodes), compression and, without
//     secure mode, the network cipher, then send_msg_internal per destination.
//   send_msg_internal: data-plane packets only over a direct connection to their destination; control packets
//     directly, through the foreign-network client, or towards a next hop.
//   receive task: one packet at a time from the packet channel: foreign branch, hop limit, relay handshakes,
//     decryption, counters, decompression, inbound filters from the newest to the oldest.
//
// Threads: every operation may run from any task on the instance's executor (a connection's own tasks may run on
// a connection worker, see Options::conn_workers); tables are sharded maps or behind
// short locks; the pipelines, exit nodes and routes are read-mostly lists behind async read-write locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tarnwick/common/conn_workers.hpp"
#include "tarnwick/common/drop_counters.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/acl_filter.hpp"
#include "tarnwick/peers/foreign_network_client.hpp"
#include "tarnwick/peers/peer_manager_filters.hpp"
#include "tarnwick/peers/peer_manager_foreign.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/peer_session.hpp"
#include "tarnwick/peers/relay_peer_map.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/peers/traffic_recorder.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "tarnwick/tunnel/tunnel_handler.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/rwlock.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers {

class PeerManagerRpcTransport;
struct SelfTxCounts;

// Packet compression of the send path.
enum class CompressionAlgo : std::uint8_t { None = 0, Zstd = 1 };

// Wakes the peer task managers when traffic asks for a direct connection: `version` grows by one per signal.
struct P2pDemandSignal {
  velmora::async::Notifier notify;
  std::atomic<std::uint64_t> version{0};
};

// Why the receive task dropped a packet (counted per reason, logged rate-limited).
enum class ReceiveDrop : std::uint8_t {
  TooShort,          // shorter than head room and header
  ForwardCounter,    // forward counter 8 or more
  RelayDataOff,      // relay data forwarded while relaying data is disabled
  CredentialHandshake,  // a credential node asked to forward a handshake
  DecryptFailed,     // network cipher refused it
  SecureSessionMissing,  // encrypted under secure mode, no relay session took it
  SecureDecryptFailed,   // relay session refused it
  DecompressFailed,  // bad tail, zstd error, length mismatch or over the cap
  AclDenied,         // the inbound ACL dropped it
  Unhandled,         // no filter consumed it
  ForwardFailed,     // the send towards its destination failed
  NotDecoded,        // a Data packet still encrypted or compressed at the NIC filter
  RpcChannelFull,    // the RPC filter's bounded channel was full or closed
  Count,
};
std::string_view drop_reason_name(ReceiveDrop reason);

class PeerManager final : public tunnel::TunnelHandler, public std::enable_shared_from_this<PeerManager> {
 public:
  // Builds the route over the manager's RPC manager; an empty factory means "no routing algorithm".
  using RouteFactory = std::function<NetworkRoutePtr(std::uint32_t my_peer_id, global_ctx::GlobalCtxPtr ctx,
                                                     std::shared_ptr<rpc::PeerRpcManager> rpc)>;

  struct Options {
    RouteFactory route_factory;
    // The network cipher; none gives the null cipher (packet encryption switched off).
    std::shared_ptr<const tunnel::Encryptor> encryptor;
    // The hosted-networks side; none gives the stand-in that refuses other networks and lists nothing.
    std::shared_ptr<ForeignNetworkService> foreign_networks;
    // The node's peer id; none draws a random one.
    std::optional<std::uint32_t> my_peer_id;
    // Capacity of the packet channel into the receive task.
    std::size_t packet_channel_capacity = 1024;
    // The threads that new connections are pinned to, in turn (`ex` among them, see ConnWorkers::Turns); none
    // keeps every connection on `ex`.
    std::shared_ptr<common::ConnWorkers> conn_workers;
    // One NIC channel per connection worker (by ConnWorkers index), or none: a worker's packets for the interface
    // go into its own channel, so that the interface side can write them from that worker too. Packets handled on
    // the instance thread, and all of them without these, go into the channel given to create.
    std::vector<velmora::async::Sender<tunnel::ZCPacket>> worker_nic_channels;
  };

  // Refuses a flags record whose compression is neither none nor zstd with
  // "invalid data compress algo, maybe some features not enabled", caused by "Invalid CompressionAlgoPb".
  static CommonResult<std::shared_ptr<PeerManager>> create(global_ctx::GlobalCtxPtr global_ctx,
                                                           velmora::async::Sender<tunnel::ZCPacket> nic_channel,
                                                           boost::asio::any_io_executor ex, Options options);
  // A NIC channel of `capacity` places: the sender goes to create, the receiver to the interface side. The last
  // packet of a connection's burst is sent in place: a receiver waiting on this manager's executor with a plain
  // taker offered takes it by a plain call inside the receive path; one without a taker is resumed there. Either
  // way, until it next waits it must not destroy this manager or its connections.
  static std::pair<velmora::async::Sender<tunnel::ZCPacket>, velmora::async::Receiver<tunnel::ZCPacket>>
  make_nic_channel(std::size_t capacity = 1024);

  ~PeerManager() override;
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Once, after create.
  boost::asio::awaitable<void> run();

  // ---- sending
  // One IP packet from the local stack (a NIC-kind buffer, see tunnel::ZCPacket::new_nic).
  boost::asio::awaitable<CommonResult<void>> send_msg_by_ip(tunnel::ZCPacket packet, boost::asio::ip::address addr,
                                                            bool skip_local_delivery = false);
  // What is left of an IP send after its plain step (below): the packet, prepared for its one destination, still
  // to be sent (`packet` set); or only its count, when it went out but the recorder must ask the route first.
  struct PendingIpSend {
    std::optional<tunnel::ZCPacket> packet;
    std::uint32_t dst = 0;
    std::uint8_t type = 0;
    std::uint64_t length = 0;
  };
  // send_msg_by_ip's common case as a plain call, for a caller on the hot path (an interface's reader): an IPv4
  // packet to one unicast destination that the tables answer at once, outbound filters only when each has a plain
  // step (NicPacketFilter::processes_now) and their lock is free, no trace logging. Gives the result when it is done. Otherwise either nothing was done (`rest` stays empty: await
  // send_msg_by_ip with the packet) or the rest needs a wait (`rest` set: await finish_send_msg_by_ip with it).
  // Packets, counters, log lines and errors are send_msg_by_ip's.
  std::optional<CommonResult<void>> try_send_msg_by_ip_now(tunnel::ZCPacket& packet, boost::asio::ip::address addr,
                                                           std::optional<PendingIpSend>& rest);
  boost::asio::awaitable<CommonResult<void>> finish_send_msg_by_ip(PendingIpSend rest);
  // One packet whose header is complete to one peer, through the manager's own tables and traffic recorder.
  boost::asio::awaitable<CommonResult<void>> send_msg(tunnel::ZCPacket packet, std::uint32_t dst_peer_id);
  // send_msg's plain step, for a caller that cannot wait (a channel's plain taker): the result when the peer's
  // connection took the packet at once; otherwise nothing was done (empty: await send_msg with the packet). With
  // `count_later` set the packet went out and only its count waits for the route (await finish_send_msg_by_ip).
  std::optional<CommonResult<void>> try_send_msg_now(tunnel::ZCPacket& packet, std::uint32_t dst_peer_id,
                                                     std::optional<PendingIpSend>& count_later);
  // The same with an explicit recorder (none: nothing recorded).
  boost::asio::awaitable<CommonResult<void>> send_msg_internal(tunnel::ZCPacket packet, std::uint32_t dst_peer_id,
                                                               TrafficRecorder* recorder);
  // (destination peers, exit node)
  boost::asio::awaitable<std::pair<std::vector<std::uint32_t>, bool>> get_msg_dst_peer_ipv4(
      boost::asio::ip::address_v4 addr);
  boost::asio::awaitable<std::pair<std::vector<std::uint32_t>, bool>> get_msg_dst_peer_ipv6(
      boost::asio::ip::address_v6 addr);
  // A unicast answer names at most one peer, so it needs no list.
  struct PlainIpv4Destination {
    std::optional<std::uint32_t> peer;  // none: an unowned address inside the own network
    bool exit_node = false;
  };
  // get_msg_dst_peer_ipv4 as a plain call for a unicast address that the route tables answer at once (an owner,
  // or none inside the own network); empty when get_msg_dst_peer_ipv4 must be awaited.
  std::optional<PlainIpv4Destination> try_msg_dst_peer_ipv4_now(boost::asio::ip::address_v4 addr);
  // What the packets of one burst to a single IPv4 destination look up alike, kept by the caller from the burst's
  // first packet to its last (microseconds apart): the route's answer for the address, the flags record, and the
  // destination peer's chosen connection. Each lookup is made again when the address or the peer differs, or the
  // connection closed; reset() when the burst ends, so that nothing is kept longer than a burst.
  struct IpBurstMemo {
    // The own counters' sums and the traffic record of the burst's packets that the plain step sent, when the
    // sender adds them once at the burst's end (count_burst); the record holds one peer's packets of one type.
    struct Counts {
      std::uint64_t before_compression = 0;
      std::uint64_t after_compression = 0;
      std::uint64_t addressed_bytes = 0;
      std::uint64_t addressed_packets = 0;
      std::uint32_t tx_peer = 0;
      std::uint8_t tx_type = 0;
      std::uint64_t tx_bytes = 0;
      std::uint64_t tx_packets = 0;  // none: no record held
    };
    std::optional<boost::asio::ip::address_v4> to;
    std::optional<PlainIpv4Destination> destination;
    std::shared_ptr<const ::common::FlagsInConfig> flags;
    std::uint32_t peer = 0;
    PeerConnPtr conn;
    bool counts_at_end = false;  // the sender calls count_burst before each reset()
    Counts counts;
    void reset() {
      const bool at_end = counts_at_end;
      *this = IpBurstMemo{};
      counts_at_end = at_end;
    }
  };
  // try_send_msg_by_ip_now for a packet of a burst: the same packets, results, counters and log lines, with the
  // lookups `memo` holds made once for the burst.
  std::optional<CommonResult<void>> try_send_msg_by_ip_now(tunnel::ZCPacket& packet, boost::asio::ip::address addr,
                                                           std::optional<PendingIpSend>& rest, IpBurstMemo& memo);
  // The counts `memo` gathered for its burst (counts_at_end), added to the counters once, with the values and
  // series that counting each packet gives: true when done; false leaves the traffic record, whose peer's instance
  // id must be asked first, for record_burst_later.
  bool count_burst(IpBurstMemo& memo);
  boost::asio::awaitable<void> record_burst_later(const IpBurstMemo& memo);
  // finish_send_msg_by_ip for what that left: through the connection `memo` chose for it, when it holds one for
  // the packet's peer.
  boost::asio::awaitable<CommonResult<void>> finish_send_msg_by_ip(PendingIpSend rest, const IpBurstMemo& memo);
  // Compression (when `algo` asks and the packet is not compressed yet), then the network cipher unless
  // `secure_mode`; changes the packet in place.
  static CommonResult<void> try_compress_and_encrypt(CompressionAlgo algo, bool secure_mode,
                                                     const tunnel::Encryptor& encryptor, tunnel::ZCPacket& packet);
  void mark_p2p_demand(std::uint32_t peer_id);
  bool has_directly_connected_conn(std::uint32_t peer_id) const;

  // ---- connections
  // The tunnel handler of the listener manager: add_tunnel_as_server(tunnel, true).
  boost::asio::awaitable<CommonResult<void>> handle_tunnel(tunnel::TunnelPtr tunnel) override;
  boost::asio::awaitable<CommonResult<void>> add_tunnel_as_server(tunnel::TunnelPtr tunnel, bool is_directly_connected);
  // A tunnel this node opened: (remote peer id, connection id).
  boost::asio::awaitable<CommonResult<std::pair<std::uint32_t, PeerConnId>>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool is_directly_connected, std::optional<std::uint32_t> peer_id_hint = std::nullopt,
      std::optional<velmora::net::Url> dialed_url = std::nullopt);
  // Own-network admission, then the own peer map.
  boost::asio::awaitable<CommonResult<void>> add_new_peer_conn(PeerConnPtr conn);

  // ---- pipelines and routes
  boost::asio::awaitable<void> add_packet_process_pipeline(PeerPacketFilterPtr filter);
  boost::asio::awaitable<void> add_nic_packet_process_pipeline(NicPacketFilterPtr filter);
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes();
  // Empties both pipeline lists and unregisters every service of the peer RPC server, so that the components they
  // refer to are no longer held here. Harmless when repeated.
  boost::asio::awaitable<void> clear_resources();
  // Reloads the exit-node list from the configuration.
  boost::asio::awaitable<void> update_exit_nodes();
  // Installs a route into the own peer map (in front of the others); for static test routes and fixed set-ups.
  void add_route(RouteProviderPtr route);

  // ---- components
  std::uint32_t my_peer_id() const { return my_peer_id_; }
  const global_ctx::GlobalCtxPtr& get_global_ctx() const { return global_ctx_; }
  std::shared_ptr<PeerMap> get_peer_map() const { return peers_; }
  // The installed route, or the inert one when the manager has none.
  NetworkRoutePtr get_route() const;
  bool has_route() const { return route_ != nullptr; }
  std::shared_ptr<rpc::PeerRpcManager> get_peer_rpc_mgr() const { return peer_rpc_mgr_; }
  std::shared_ptr<ForeignNetworkClient> get_foreign_network_client() const { return foreign_network_client_; }
  std::shared_ptr<ForeignNetworkService> get_foreign_network_manager() const { return foreign_network_manager_; }
  std::shared_ptr<PeerSessionStore> get_session_store() const { return session_store_; }
  std::shared_ptr<RelayPeerMap> get_relay_peer_map() const { return relay_peer_map_; }
  std::shared_ptr<TrafficRecorder> get_traffic_recorder() const { return traffic_recorder_; }
  std::shared_ptr<P2pDemandSignal> get_p2p_demand_signal() const { return p2p_demand_signal_; }
  // The packet ACL of the data path (off until rules are loaded).
  const std::shared_ptr<AclFilter>& acl_filter() const { return acl_filter_; }
  std::shared_ptr<const tunnel::Encryptor> get_encryptor() const { return encryptor_; }
  bool secure_mode() const { return secure_mode_; }
  CompressionAlgo data_compress_algo() const { return data_compress_algo_; }
  // Peer id -> monotonic time of the last demand.
  std::vector<std::pair<std::uint32_t, velmora::async::MonoTime>> p2p_demands() const;
  std::size_t reserved_foreign_peer_id_count() const;
  common::DropCounts<ReceiveDrop> receive_drops() const { return drops_->snapshot(); }
  // `PeerManager { my_peer_id: 1, instance_name: "x", net_ns: None }`
  std::string debug_string() const;

  // Exposed for the fuzz target and tests: hands one packet to the receive pipeline as if it came off the channel.
  boost::asio::awaitable<void> process_received_packet(tunnel::ZCPacket packet);

  struct Shared;  // what the background tasks hold (never the manager itself)

 private:
  PeerManager(global_ctx::GlobalCtxPtr global_ctx, velmora::async::Sender<tunnel::ZCPacket> nic_channel,
              boost::asio::any_io_executor ex, Options options, CompressionAlgo algo);

  boost::asio::awaitable<CommonResult<void>> admit_server_conn(PeerConnPtr conn);
  CommonResult<void> check_remote_addr_not_from_virtual_network(const tunnel::Tunnel& tunnel,
                                                                std::optional<boost::asio::ip::address> resolved);
  void remove_reserved_peer_id(const std::string& network_name);
  // A new connection over `tunnel` on the executor it is pinned to.
  PeerConnPtr create_conn(tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> expected_peer_id);
  // The steps of send_msg_by_ip once its destinations are known: compression and the network cipher and the
  // latency and exit flags, once per packet (gives the flags it read); then, per destination, its peer id and the
  // local-delivery flags (false: refused under p2p-only). Both note the packet's own counts in `counts`; the caller
  // adds them (count_self_tx).
  // seal_for_peers with the flags record read already.
  CommonResult<void> seal_with_flags(tunnel::ZCPacket& packet, bool exit_node, const ::common::FlagsInConfig& flags,
                                     SelfTxCounts& counts);
  CommonResult<std::shared_ptr<const ::common::FlagsInConfig>> seal_for_peers(tunnel::ZCPacket& packet,
                                                                               bool exit_node,
                                                                               SelfTxCounts& counts);
  bool address_to(tunnel::ZCPacket& one, std::uint32_t dst, bool only_destination,
                  const ::common::FlagsInConfig& flags, const boost::asio::ip::address& addr,
                  bool skip_local_delivery, SelfTxCounts& counts);

  const global_ctx::GlobalCtxPtr global_ctx_;
  velmora::async::Sender<tunnel::ZCPacket> nic_channel_;
  std::vector<velmora::async::Sender<tunnel::ZCPacket>> worker_nic_channels_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<common::ConnWorkers> conn_workers_;  // may be null
  const std::uint32_t my_peer_id_;
  const CompressionAlgo data_compress_algo_;
  const bool secure_mode_;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> packet_recv_;  // taken once by run
  // Lets a connection's receive loop handle its packet itself while the receive task has nothing to do.
  std::shared_ptr<ReceiveTurn> receive_turn_ = std::make_shared<ReceiveTurn>();
  std::shared_ptr<PeerMap> peers_;
  std::optional<velmora::async::Sender<tunnel::ZCPacket>> rpc_packet_sender_;  // the RPC filter's end
  std::shared_ptr<PeerManagerRpcTransport> peer_rpc_tspt_;
  std::shared_ptr<rpc::PeerRpcManager> peer_rpc_mgr_;
  NetworkRoutePtr route_;
  NetworkRoutePtr inert_route_;
  std::shared_ptr<ForeignNetworkService> foreign_network_manager_;
  std::shared_ptr<ForeignNetworkClient> foreign_network_client_;
  std::shared_ptr<const tunnel::Encryptor> encryptor_;
  std::shared_ptr<PeerSessionStore> session_store_;
  std::shared_ptr<RelayPeerMap> relay_peer_map_;
  std::shared_ptr<TrafficRecorder> traffic_recorder_;
  std::shared_ptr<P2pDemandSignal> p2p_demand_signal_;
  std::shared_ptr<common::DropCounters<ReceiveDrop>> drops_;
  std::shared_ptr<AclFilter> acl_filter_;
  std::shared_ptr<Shared> shared_;
  // Last member: released first, so the tasks stop before what they use goes.
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;
};
using PeerManagerPtr = std::shared_ptr<PeerManager>;

}  // namespace tarnwick::peers
