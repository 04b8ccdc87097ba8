#pragma once
// The networks a public node hosts for others. Each hosted network is an entry with its own context, peer map,
// RPC manager (over its own transport), route, peer center, traffic recorder and relay limiter, and a packet loop
// that delivers RPC to this node, forwards to directly connected peers and wraps packets for members behind other
// public nodes into type-10 packets that cross the node's own network.
//
// The manager is the peer manager's ForeignNetworkService: it admits connections of other networks (relay
// whitelist, secret-less peers only into networks a secret-verified peer established, identity and credential
// rules, at most 3 direct connections of a peer, roll-back of an entry its own first connection failed to join),
// takes the type-10 packets the receive task hands it and answers the listings. It reaches the node's own network
// through the peer manager given to attach().
//
// Threads: every operation may run from any task on the node's executor. The three tables change together only
// under the manager's blocking lock, which is never held across a suspension; the entry table is also read
// without it on the packet path.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tarnwick/acl/token_bucket.hpp"
#include "tarnwick/common/drop_counters.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peer_center/peer_center.hpp"
#include "tarnwick/peers/foreign_network_manager_packet.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/relay_peer_map.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/peers/traffic_recorder.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::foreign_network {

using peers::CommonResult;

// Relay sessions of a hosted network idle this long are evicted at the next pass.
inline constexpr std::chrono::seconds kRelayEvictionInterval{30};
// Room of an entry's packet channel and of its RPC channel (the own network's RPC channel has the same bound).
inline constexpr std::size_t kEntryPacketChannelCapacity = 128;
inline constexpr std::size_t kEntryRpcChannelCapacity = 1024;
// At most this many direct connections of one peer to one hosted network.
inline constexpr std::size_t kMaxDirectConnsPerPeer = 3;

// Why a hosted network's packet went nowhere (counted per reason).
enum class ForeignDrop : std::uint8_t {
  TooShort,            // no whole header behind the head room
  PayloadHeader,       // a type-10 payload header that does not read
  RelayDataOff,        // relay data of a network that may not relay it, or while the node relays no data
  RelayLimited,        // over the relay limiter
  RpcChannelFull,      // the RPC channel was full or closed
  NoSecureSession,     // encrypted for this node under secure mode and no relay session opened it
  UnknownInnerSender,  // a type-10 packet whose inner sender the route does not place behind its outer sender
  NotHosted,           // a type-10 packet for a network this node does not host
  ForgedEntrySender,   // a type-10 packet from a connection in the name of one of this node's hosted entries
  SendFailed,          // the send towards the destination failed
  Count,
};
std::string_view drop_reason_name(ForeignDrop reason);

struct ForeignNetworkEntry;
using ForeignNetworkEntryPtr = std::shared_ptr<ForeignNetworkEntry>;

// The state the manager shares with the entries' event handlers.
struct ForeignNetworkManagerState {
  velmora::async::ShardedMap<std::string, ForeignNetworkEntryPtr> entries_by_network{16};
  std::mutex lock;  // guards the two maps below and every change of entries_by_network
  std::map<std::uint32_t, std::set<std::string>> networks_by_peer;
  std::map<std::string, velmora::async::WallTime> last_update_by_network;

  // After removals: the entry table gives back its slots once more than 16 are free (the two ordered tables keep
  // no spare room).
  void shrink_when_roomy() {
    const auto room = entries_by_network.room();
    if (room.buckets > room.entries + 16) entries_by_network.shrink();
  }
};
using ForeignNetworkManagerStatePtr = std::shared_ptr<ForeignNetworkManagerState>;

// One hosted network.
struct ForeignNetworkEntry {
  config::NetworkIdentity network;
  std::uint32_t my_peer_id = 0;
  global_ctx::GlobalCtxPtr node_ctx;
  global_ctx::GlobalCtxPtr entry_ctx;
  std::shared_ptr<peers::PeerMap> peer_map;
  bool relay_data = false;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> packet_recv;  // taken once by the packet loop
  std::optional<velmora::async::Sender<tunnel::ZCPacket>> rpc_sender;
  std::shared_ptr<rpc::PeerRpcManager> rpc_manager;
  std::shared_ptr<peer_center::PeerCenterInstance> peer_center;
  std::shared_ptr<peers::TrafficRecorder> traffic;
  std::shared_ptr<peers::RelayPeerMap> relay;  // relay secure sessions inside the hosted network
  acl::TokenBucketPtr relay_limiter;  // none: unlimited
  peers::NetworkRoutePtr route;       // none when it did not open
  velmora::async::Mutex lock;         // serialises the addition of connections
  std::atomic<bool> event_handler_started{false};
  std::shared_ptr<common::DropCounters<ForeignDrop>> drops = std::make_shared<common::DropCounters<ForeignDrop>>();
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks;  // last: released first

  ForeignNetworkEntry() = default;
  ForeignNetworkEntry(const ForeignNetworkEntry&) = delete;
  ForeignNetworkEntry& operator=(const ForeignNetworkEntry&) = delete;
  ~ForeignNetworkEntry();
};

// The hosted network's RPC transport: sends straight over the entry's peer map, receives what the packet loop
// queues. A peer that lives behind another public node (the other node's entry itself, or a member there) has no
// connection here: its packets go to the entry's own packet loop, which wraps them into type-10 packets for that
// node, as it does for every other packet of the hosted network bound there.
class ForeignNetworkRpcTransport final : public rpc::PeerRpcTransport {
 public:
  // Whether a peer of the hosted network is reached through another public node.
  using BehindOtherNode = std::function<boost::asio::awaitable<bool>(std::uint32_t peer_id)>;
  ForeignNetworkRpcTransport(std::weak_ptr<peers::PeerMap> peer_map, velmora::async::Receiver<tunnel::ZCPacket> rx,
                             std::uint32_t my_peer_id, BehindOtherNode behind_other_node = {})
      : peer_map_(std::move(peer_map)), rx_(std::move(rx)), my_peer_id_(my_peer_id),
        behind_other_node_(std::move(behind_other_node)) {}
  ~ForeignNetworkRpcTransport() override;
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  boost::asio::awaitable<velmora::Result<void, common::CommonError>> send(tunnel::ZCPacket packet,
                                                                         std::uint32_t dst_peer_id) override;
  boost::asio::awaitable<velmora::Result<tunnel::ZCPacket, common::CommonError>> recv() override;

 private:
  std::weak_ptr<peers::PeerMap> peer_map_;
  velmora::async::Mutex recv_lock_;
  velmora::async::Receiver<tunnel::ZCPacket> rx_;
  std::uint32_t my_peer_id_;
  BehindOtherNode behind_other_node_;
};

// The instance id text of a peer of the hosted network, from its route record; none while unknown.
boost::asio::awaitable<std::optional<std::string>> lookup_peer_instance_id(std::weak_ptr<peers::PeerMap> peer_map,
                                                                          std::uint32_t peer_id);

// What a hosted network's peer center sees of it.
class ForeignEntryPeerAccess final : public peer_center::PeerCenterPeerAccess {
 public:
  ForeignEntryPeerAccess(std::shared_ptr<peers::PeerMap> peer_map, global_ctx::GlobalCtxPtr ctx,
                         std::shared_ptr<rpc::PeerRpcManager> rpc)
      : peer_map_(std::move(peer_map)), ctx_(std::move(ctx)), rpc_(std::move(rpc)) {}
  boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> list_direct_peers() override;
  std::uint32_t my_peer_id() const override { return peer_map_->my_peer_id(); }
  global_ctx::GlobalCtxPtr global_ctx() const override { return ctx_; }
  std::weak_ptr<rpc::PeerRpcManager> rpc_manager() const override { return rpc_; }
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override {
    return peer_map_->list_routes();
  }

 private:
  std::shared_ptr<peers::PeerMap> peer_map_;
  global_ctx::GlobalCtxPtr ctx_;
  std::weak_ptr<rpc::PeerRpcManager> rpc_;
};

class ForeignNetworkManager;

// What a hosted network's route asks of its entry.
class ForeignNetworkRouteInterface final : public peers::RouteInterface {
 public:
  ForeignNetworkRouteInterface(config::NetworkIdentity network, std::weak_ptr<peers::PeerMap> peer_map,
                               std::weak_ptr<ForeignNetworkManager> manager, std::uint32_t my_peer_id)
      : network_(std::move(network)), peer_map_(std::move(peer_map)), manager_(std::move(manager)),
        my_peer_id_(my_peer_id) {}
  boost::asio::awaitable<std::vector<std::uint32_t>> list_peers() override;
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  bool is_hosted_network() const override { return true; }
  boost::asio::awaitable<void> close_peer(std::uint32_t peer_id) override;
  boost::asio::awaitable<std::optional<std::string>> get_peer_public_key(std::uint32_t peer_id) override;
  boost::asio::awaitable<std::int32_t> get_peer_identity_type(std::uint32_t peer_id) override;
  boost::asio::awaitable<peers::ForeignNetworkRouteInfoMap> list_foreign_networks() override {
    co_return peers::ForeignNetworkRouteInfoMap{};
  }

 private:
  config::NetworkIdentity network_;
  std::weak_ptr<peers::PeerMap> peer_map_;
  std::weak_ptr<ForeignNetworkManager> manager_;
  std::uint32_t my_peer_id_;
};

class ForeignNetworkManager final : public peers::ForeignNetworkService,
                                    public std::enable_shared_from_this<ForeignNetworkManager> {
 public:
  using RouteFactory = peers::PeerManager::RouteFactory;
  struct Options {
    // Builds each hosted network's route; empty: hosted networks run without a route.
    RouteFactory route_factory;
  };

  static std::shared_ptr<ForeignNetworkManager> create(global_ctx::GlobalCtxPtr node_ctx,
                                                       boost::asio::any_io_executor ex, Options options = {});
  ~ForeignNetworkManager() override;

  // The node's own peer manager (held weakly): its route, its peer map and its receive pipeline.
  void attach(std::weak_ptr<peers::PeerManager> peer_manager);

  // ---- the peer manager's side
  std::optional<std::uint32_t> my_peer_id_in_network(const std::string& network_name) override;
  bool trusts_credential_key(const std::string& network_name, std::span<const std::uint8_t> pubkey) override;
  boost::asio::awaitable<CommonResult<void>> add_peer_conn(peers::PeerConnPtr conn, bool trusted) override;
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> handle_foreign_network_packet(
      tunnel::ZCPacket packet) override;
  std::vector<std::shared_ptr<peers::PeerMap>> peer_maps_of_peer(std::uint32_t peer_id) override;
  boost::asio::awaitable<api::instance::ListForeignNetworkResponse> list_foreign_networks(
      bool include_trusted_keys) override;
  boost::asio::awaitable<peers::ForeignNetworkRouteInfoMap> list_route_infos(std::uint32_t my_peer_id) override;

  // ---- entries
  struct Inserted {
    ForeignNetworkEntryPtr entry;
    bool created = false;
  };
  // Finds or creates the entry of `network`'s name and registers `peer_id` in it; a new entry is brought into
  // service before this returns.
  boost::asio::awaitable<Inserted> get_or_insert_entry(const config::NetworkIdentity& network,
                                                       std::uint32_t my_peer_id, std::uint32_t peer_id,
                                                       bool relay_data);
  ForeignNetworkEntryPtr foreign_network_entry_get(const std::string& network_name) const;
  // Carries a type-10 packet that `entry`'s packet loop made for a node serving the same network elsewhere
  // (addressed to that node's id in the network) to that node over the own network.
  boost::asio::awaitable<void> send_to_other_public_node(const ForeignNetworkEntryPtr& entry, tunnel::ZCPacket packet);
  // Removes `network_name` from the peer's networks, and the entry when its peer map holds no peer any more.
  void remove_peer(std::uint32_t peer_id, const std::string& network_name);

  const ForeignNetworkManagerStatePtr& state() const { return state_; }
  common::DropCounts<ForeignDrop> node_drops() const { return node_drops_->snapshot(); }
  // The node's own peer manager, while it lives.
  peers::PeerManagerPtr peer_manager() const { return peer_manager_.lock(); }

 private:
  ForeignNetworkManager(global_ctx::GlobalCtxPtr node_ctx, boost::asio::any_io_executor ex, Options options);
  ForeignNetworkEntryPtr build_entry(const config::NetworkIdentity& network, std::uint32_t my_peer_id,
                                     bool relay_data);
  boost::asio::awaitable<void> bring_into_service(ForeignNetworkEntryPtr entry);
  void start_event_handler(const ForeignNetworkEntryPtr& entry);
  // After a refused admission to an entry that existed before: the peer's membership of the network goes unless
  // the entry's peer map holds the peer (an admitted peer's row goes with its PeerRemoved; this one has none).
  void forget_refused_membership(std::uint32_t peer_id, const ForeignNetworkEntry& entry);
  // After an admission: the peer's membership, which a refused admission of the same id beside it may have taken,
  // while the entry's peer map still holds the peer.
  void keep_membership(std::uint32_t peer_id, const ForeignNetworkEntry& entry);

  const global_ctx::GlobalCtxPtr node_ctx_;
  const boost::asio::any_io_executor executor_;
  Options options_;
  ForeignNetworkManagerStatePtr state_ = std::make_shared<ForeignNetworkManagerState>();
  std::weak_ptr<peers::PeerManager> peer_manager_;
  std::shared_ptr<common::DropCounters<ForeignDrop>> node_drops_ = std::make_shared<common::DropCounters<ForeignDrop>>();
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;  // event handlers; last: released first
};
using ForeignNetworkManagerPtr = std::shared_ptr<ForeignNetworkManager>;

// Undoes the entry an admission created when the admission fails (armed only for a created entry).
class ForeignEntryRollbackGuard {
 public:
  ForeignEntryRollbackGuard(std::weak_ptr<ForeignNetworkManager> manager, std::string network_name,
                            std::uint32_t peer_id, bool armed)
      : manager_(std::move(manager)), network_name_(std::move(network_name)), peer_id_(peer_id), armed_(armed) {}
  ForeignEntryRollbackGuard(const ForeignEntryRollbackGuard&) = delete;
  ForeignEntryRollbackGuard& operator=(const ForeignEntryRollbackGuard&) = delete;
  ~ForeignEntryRollbackGuard();
  void disarm() { armed_ = false; }

 private:
  std::weak_ptr<ForeignNetworkManager> manager_;
  std::string network_name_;
  std::uint32_t peer_id_;
  bool armed_;
};

}  // namespace tarnwick::foreign_network
