/*
 * Builds and wires one node's peer manager: the peer maps, RPC transport, route, relay, ACL filter
 * and counters, plus the shared state that packet handling works on. Connections of the own peer
 * map and of the foreign-network client feed one packet channel; run() installs the packet filters
 * and then starts the task that drains it. The background tasks hold shared pointers to the tables
 * they sweep instead of to the manager, and the destructor ends them first. The route looks back
 * at the peer tables through an object made of weak pointers. Construction must come before run(),
 * which takes the receiving end of the channel and can do so once.
 */
#include "tarnwick/peers/peer_manager.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <random>

#include "context_error.hpp"
#include "peer_manager_internal.hpp"
#include "tarnwick/peers/peer_manager_rpc_transport.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using boost::asio::awaitable;
using Level = velmora::log::Level;

namespace {

constexpr auto kPeerSweepPeriod = std::chrono::seconds(3);
constexpr auto kRelayEvictionPeriod = std::chrono::seconds(30);
constexpr auto kDemandPrunePeriod = std::chrono::seconds(30);
// An entry can outlive this age by almost one prune period. With passes at about 0, 30 and 60
// seconds, a demand stamped at 1 is 29 seconds old at the second pass and stays; it goes at the
// third, aged 59.
constexpr auto kDemandMaxAge = std::chrono::seconds(30);
constexpr auto kSessionSweepPeriod = std::chrono::seconds(60);

// PeerManager::Shared::nic_filters_sole_source for these filters.
std::uint64_t sole_source_of(const std::vector<NicPacketFilterPtr>& filters) {
  std::optional<std::array<std::uint8_t, 4>> common;
  for (const auto& filter : filters) {
    const auto source = filter->sole_ipv4_source();
    // One filter without a sole source is enough to give up, as is a second filter whose source
    // differs from the first.
    if (!source || (common && *common != *source)) return 0;
    common = source;
  }
  if (!common) return 0;
  std::uint32_t word = 0;
  std::memcpy(&word, common->data(), sizeof word);
  return (std::uint64_t{1} << 32) | word;
}

SelfCounters make_self_counters(stats::StatsManager& stats, const std::string& network_name) {
  const auto labels = stats::LabelSet().with_label_type(stats::LabelType::network_name(network_name));
  using stats::MetricName;
  // The braces fill SelfCounters by position, so this order has to follow the order of its fields.
  return SelfCounters{stats.get_counter(MetricName::TrafficPacketsSelfTx, labels),
                      stats.get_counter(MetricName::TrafficBytesSelfTx, labels),
                      stats.get_counter(MetricName::CompressionBytesTxBefore, labels),
                      stats.get_counter(MetricName::CompressionBytesTxAfter, labels)};
}

boost::asio::ip::address to_asio(const velmora::net::IpAddr& a) {
  if (a.is_v4()) return boost::asio::ip::address_v4(a.v4().octets);
  return boost::asio::ip::address_v6(a.v6().octets);
}

template <class Map>
void shrink_when_roomy(Map& map) {
  auto room = map.room();
  // The slack of 17 keeps small maps from being resized at each pass: with 40 entries, 56 buckets
  // are left alone and 57 lead to a shrink.
  if (room.buckets >= room.entries + 17) map.shrink();
}

// ---- maintenance tasks (they hold what they act on, never the manager)

awaitable<void> peer_sweep(std::shared_ptr<PeerMap> peers, velmora::async::Clock& clock) {
  for (;;) {
    // The first sweep runs as soon as the task starts, and the wait comes after it. The clock is
    // held by reference, so the context that owns it has to outlive the task.
    peers->clean_peer_without_conn();
    co_await clock.sleep_until_next_tick(kPeerSweepPeriod);
  }
}

awaitable<void> relay_eviction(std::shared_ptr<RelayPeerMap> relay, velmora::async::Clock& clock) {
  for (;;) {
    relay->evict_stale_sessions();
    co_await clock.sleep_until_next_tick(kRelayEvictionPeriod);
  }
}

awaitable<void> demand_prune(std::shared_ptr<PeerManager::Shared> shared) {
  velmora::async::Clock& clock = shared->global_ctx->clock();
  for (;;) {
    // One reading of the time serves the whole pass, so all entries are judged against the same
    // moment.
    const auto now = clock.now();
    // Ids are gathered during the walk and removed after it, so the map is not changed from inside
    // its own for_each.
    std::vector<std::uint32_t> gone;
    shared->p2p_demand.for_each([&](const std::uint32_t& peer, const velmora::async::MonoTime& last) {
      // An entry stamped after the clock was read would give a negative age; it counts as brand
      // new instead.
      const auto age = now > last ? now - last : velmora::async::Duration::zero();
      // The comparison is strict, so an entry exactly 30 seconds old stays. A direct connection
      // ends the demand at whatever age, since what was asked for is then there.
      if (age > kDemandMaxAge || has_directly_connected_conn(*shared, peer)) gone.push_back(peer);
    });
    for (auto peer : gone) shared->p2p_demand.remove(peer);
    shrink_when_roomy(shared->p2p_demand);
    co_await clock.sleep_for(kDemandPrunePeriod);
  }
}

awaitable<void> session_sweep(std::shared_ptr<PeerSessionStore> store, velmora::async::Clock& clock) {
  for (;;) {
    // Here the wait comes first, so nothing is collected during the first minute after start.
    co_await clock.sleep_for(kSessionSweepPeriod);
    store->collect_unused();
  }
}

awaitable<void> traffic_metrics_collector(std::shared_ptr<TrafficRecorder> recorder, global_ctx::GlobalCtxPtr ctx,
                                          global_ctx::EventReceiver events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // Removals may be among the skipped events, so there is no telling which cached peers are
      // stale. The whole cache is dropped and a new subscription takes the place of the lagged
      // one.
      if (event.error().code == velmora::async::RecvErrc::lagged) {
        velmora::log::event(Level::Warn, kPeerManagerTarget,
                            "traffic metrics GC receiver lagged; clearing peer cache to avoid stale metric attribution",
                            {{"skipped", std::to_string(event.error().missed)}});
        recorder->clear();
        events = ctx->subscribe();
        continue;
      }
      // Any receive error other than a lag ends the task for good.
      co_return;
    }
    if (auto* removed = std::get_if<global_ctx::event::PeerRemoved>(&*event)) recorder->remove_peer(removed->peer_id);
  }
}

// ---- the route's view of this manager

class PeerManagerRouteInterface final : public RouteInterface {
 public:
  PeerManagerRouteInterface(std::weak_ptr<PeerMap> peers, std::weak_ptr<ForeignNetworkClient> client,
                            std::weak_ptr<ForeignNetworkService> foreign, std::uint32_t my_peer_id)
      : peers_(std::move(peers)), client_(std::move(client)), foreign_(std::move(foreign)), my_peer_id_(my_peer_id) {}

  awaitable<std::vector<std::uint32_t>> list_peers() override {
    std::vector<std::uint32_t> out;
    auto client = client_.lock();
    auto peers = peers_.lock();
    // Both maps must still exist; if either is gone the answer is an empty list, not half of one.
    if (!client || !peers) co_return out;
    out = client->get_peer_map()->list_peers();
    // The two lists are simply joined, so a peer connected in both maps is listed twice.
    for (auto id : peers->list_connected_peers()) out.push_back(id);
    co_return out;
  }
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  bool is_hosted_network() const override { return false; }
  awaitable<void> close_peer(std::uint32_t peer_id) override {
    // The id may be known to either map, so both are asked, and each is tried even if the other is
    // already gone.
    if (auto peers = peers_.lock()) peers->close_peer(peer_id);
    if (auto client = client_.lock()) client->get_peer_map()->close_peer(peer_id);
    co_return;
  }
  awaitable<std::optional<std::string>> get_peer_public_key(std::uint32_t peer_id) override {
    auto peers = peers_.lock();
    if (!peers) co_return std::nullopt;
    auto peer = peers->get_peer(peer_id);
    if (!peer) co_return std::nullopt;
    co_return peer->public_key();
  }
  awaitable<std::int32_t> get_peer_identity_type(std::uint32_t peer_id) override {
    auto peers = peers_.lock();
    if (!peers) co_return -1;
    auto peer = peers->get_peer(peer_id);
    // A peer that is not connected gives -1, the same answer as a peer map that no longer exists.
    co_return peer ? peer->identity_type() : -1;
  }
  awaitable<ForeignNetworkRouteInfoMap> list_foreign_networks() override {
    auto foreign = foreign_.lock();
    if (!foreign) co_return ForeignNetworkRouteInfoMap{};
    co_return co_await foreign->list_route_infos(my_peer_id_);
  }

 private:
  // Weak pointers keep the route, which owns this object after open(), from prolonging the life of
  // the tables. Each call locks what it needs and holds it until it returns, so a table cannot
  // vanish midway.
  std::weak_ptr<PeerMap> peers_;
  std::weak_ptr<ForeignNetworkClient> client_;
  std::weak_ptr<ForeignNetworkService> foreign_;
  const std::uint32_t my_peer_id_;
};

}  // namespace

std::string_view drop_reason_name(ReceiveDrop reason) {
  // There is no default branch, so a compiler with switch warnings on can point out a newly added
  // reason that lacks a name. Count is no reason itself and ends in the fallback, as does a value
  // outside the enumeration.
  switch (reason) {
    case ReceiveDrop::TooShort: return "too_short";
    case ReceiveDrop::ForwardCounter: return "forward_counter";
    case ReceiveDrop::RelayDataOff: return "relay_data_off";
    case ReceiveDrop::CredentialHandshake: return "credential_handshake";
    case ReceiveDrop::DecryptFailed: return "decrypt_failed";
    case ReceiveDrop::SecureSessionMissing: return "secure_session_missing";
    case ReceiveDrop::SecureDecryptFailed: return "secure_decrypt_failed";
    case ReceiveDrop::DecompressFailed: return "decompress_failed";
    case ReceiveDrop::AclDenied: return "acl_denied";
    case ReceiveDrop::Unhandled: return "unhandled";
    case ReceiveDrop::ForwardFailed: return "forward_failed";
    case ReceiveDrop::NotDecoded: return "not_decoded";
    case ReceiveDrop::RpcChannelFull: return "rpc_channel_full";
    case ReceiveDrop::Count: break;
  }
  return "unknown";
}

std::pair<velmora::async::Sender<tunnel::ZCPacket>, velmora::async::Receiver<tunnel::ZCPacket>>
PeerManager::make_nic_channel(std::size_t capacity) {
  return velmora::async::channel<tunnel::ZCPacket>(capacity);
}

CommonResult<std::shared_ptr<PeerManager>> PeerManager::create(global_ctx::GlobalCtxPtr global_ctx,
                                                               velmora::async::Sender<tunnel::ZCPacket> nic_channel,
                                                               boost::asio::any_io_executor ex, Options options) {
  const auto flags = global_ctx->get_flags();
  CompressionAlgo algo = CompressionAlgo::None;
  // The algorithm is settled before anything is built, so an unsupported setting comes back as an
  // error and no half-made manager exists.
  switch (flags.data_compress_algo()) {
    case ::common::CompressionAlgoPb::None: algo = CompressionAlgo::None; break;
    case ::common::CompressionAlgoPb::Zstd: algo = CompressionAlgo::Zstd; break;
    default:
      return velmora::err(
          context_error("Invalid CompressionAlgoPb", "invalid data compress algo, maybe some features not enabled"));
  }
  return std::shared_ptr<PeerManager>(
      new PeerManager(std::move(global_ctx), std::move(nic_channel), std::move(ex), std::move(options), algo));
}

// Builds the parts in dependency order, but leaves the manager's own tasks to run(). The peer id
// is the one given in the options, or else a single draw from random_device. The executor is
// copied into the members because the body goes on using the parameter.
PeerManager::PeerManager(global_ctx::GlobalCtxPtr global_ctx, velmora::async::Sender<tunnel::ZCPacket> nic_channel,
                         boost::asio::any_io_executor ex, Options options, CompressionAlgo algo)
    : global_ctx_(std::move(global_ctx)), nic_channel_(std::move(nic_channel)),
      worker_nic_channels_(std::move(options.worker_nic_channels)), executor_(ex),
      conn_workers_(options.conn_workers), my_peer_id_(options.my_peer_id ? *options.my_peer_id : std::random_device{}()), data_compress_algo_(algo),
      secure_mode_([&] {
        // This runs in the initializer list and reads global_ctx_, so that member has to be
        // declared before secure_mode_ in the class.
        auto secure = global_ctx_->config().get_secure_mode();
        return secure && secure->enabled();
      }()),
      drops_(std::make_shared<common::DropCounters<ReceiveDrop>>()),
      tasks_(std::make_unique<velmora::async::ReapedTaskSet>(ex)) {
  auto& config = global_ctx_->config();
  const config::NetworkIdentity identity = config.get_network_identity();
  auto [packet_send, packet_recv] = velmora::async::channel<tunnel::ZCPacket>(options.packet_channel_capacity);
  // The receiving end is parked here until run() moves it into the receive task.
  packet_recv_.emplace(std::move(packet_recv));
  // The own peer map and the foreign-network client get the same sender, so packets from both
  // kinds of connection arrive in one queue and share receive_turn_.
  const PacketSender packet_sender(packet_send, receive_turn_);
  peers_ = std::make_shared<PeerMap>(packet_sender, global_ctx_, ex, my_peer_id_);
  encryptor_ = options.encryptor ? options.encryptor : std::make_shared<NullCipher>();
  auto [rpc_send, rpc_recv] = velmora::async::channel<tunnel::ZCPacket>(kRpcChannelCapacity);
  rpc_packet_sender_.emplace(std::move(rpc_send));
  peer_rpc_tspt_ =
      std::make_shared<PeerManagerRpcTransport>(peers_, encryptor_, std::move(rpc_recv), my_peer_id_, secure_mode_);
  peer_rpc_mgr_ = std::make_shared<rpc::PeerRpcManager>(peer_rpc_tspt_, ex, global_ctx_->clock());
  // The own network's calls and requests are counted in the node's statistics. The context owns the store, so the
  // handle shares the context's lifetime rather than owning the store (the RPC manager may outlive this object).
  std::shared_ptr<stats::StatsManager> rpc_stats(global_ctx_, &global_ctx_->stats());
  peer_rpc_mgr_->client().set_stats_manager(rpc_stats);
  peer_rpc_mgr_->server().set_stats_manager(std::move(rpc_stats));
  // The factory is handed the RPC manager, so that has to exist by now. Without a factory route_
  // stays null and get_route() falls back to the inert route.
  if (options.route_factory) route_ = options.route_factory(my_peer_id_, global_ctx_, peer_rpc_mgr_);
  inert_route_ = std::make_shared<InertNetworkRoute>();
  foreign_network_manager_ =
      options.foreign_networks ? options.foreign_networks : std::make_shared<NoForeignNetworks>();
  foreign_network_client_ = std::make_shared<ForeignNetworkClient>(packet_sender, global_ctx_, ex, my_peer_id_);
  session_store_ = std::make_shared<PeerSessionStore>(global_ctx_->clock());
  traffic_recorder_ = std::make_shared<TrafficRecorder>(global_ctx_, make_instance_id_lookup(route_), my_peer_id_);
  relay_peer_map_ =
      RelayPeerMap::create(peers_, foreign_network_client_, global_ctx_, my_peer_id_, session_store_, ex);
  p2p_demand_signal_ = std::make_shared<P2pDemandSignal>();

  // Packet handling and the tasks work on this object rather than on the manager. It is filled
  // completely here, before run() hands it to anyone.
  shared_ = std::make_shared<Shared>(global_ctx_, my_peer_id_,
                                     make_self_counters(global_ctx_->stats(), identity.network_name),
                                     make_recv_counters(global_ctx_->stats(), identity.network_name));
  shared_->data_compress_algo = data_compress_algo_;
  shared_->secure_mode = secure_mode_;
  // A node in secure mode that has no network secret counts as a credential node; without secure
  // mode the missing secret makes no difference.
  shared_->credential_node = secure_mode_ && !identity.network_secret.has_value();
  shared_->peers = peers_;
  shared_->foreign_network_client = foreign_network_client_;
  shared_->foreign_network_manager = foreign_network_manager_;
  shared_->relay_peer_map = relay_peer_map_;
  shared_->encryptor = encryptor_;
  shared_->traffic_recorder = traffic_recorder_;
  shared_->drops = drops_;
  // get_route() needs both route_ and inert_route_ to be set, so this line must stay below their
  // creation.
  shared_->route = get_route();
  shared_->p2p_demand_signal = p2p_demand_signal_;
  // The lookups capture the route and the peer map as shared pointers instead of the manager, so
  // they stay valid for as long as the filter lives. The first capture reads shared_->route, which
  // must therefore be assigned already.
  acl_filter_ = AclFilter::create(global_ctx_, ex,
                                  AclFilter::Lookups{[route = shared_->route](std::uint32_t peer_id) {
                                                       return route->get_peer_groups(peer_id);
                                                     },
                                                     [peers = peers_](const boost::asio::ip::address& addr) {
                                                       return peers->virtual_ip_owner_now(addr);
                                                     }});
  shared_->acl_filter = acl_filter_;
  // No lock is taken, unlike in update_exit_nodes(), because nothing else has the shared state
  // yet.
  for (const auto& node : config.get_exit_nodes()) shared_->exit_nodes.push_back(to_asio(node));
}

PeerManager::~PeerManager() {
  // Stop the tasks before the tables they use go.
  tasks_.reset();
}

// Callers get the inert route instead of null when no route was configured, so they can call it
// without a check.
NetworkRoutePtr PeerManager::get_route() const { return route_ ? route_ : inert_route_; }

// The filters go in before the receive task is spawned, so the first packet already meets the full
// pipeline. The pass-through filter comes first and is added only when there is a route; NIC
// delivery and RPC follow in that order.
awaitable<void> PeerManager::run() {
  if (route_) {
    co_await add_packet_process_pipeline(make_pass_through_filter());
    auto opened = co_await route_->open(std::make_unique<PeerManagerRouteInterface>(
        peers_, foreign_network_client_, foreign_network_manager_, my_peer_id_));
    // A failed open is logged and does not stop the start: the route is still registered and the
    // rest of the manager comes up.
    if (!opened) {
      velmora::log::event(Level::Error, kPeerManagerTarget, "route open failed", {{"e", opened.error().message()}});
    }
    peers_->add_route(route_);
  }
  co_await add_packet_process_pipeline(make_nic_delivery_filter(nic_channel_, worker_nic_channels_, shared_, receive_turn_));
  co_await add_packet_process_pipeline(make_rpc_filter(*rpc_packet_sender_, peer_rpc_mgr_->server().transport_intake(),
                                                       peer_rpc_mgr_->client().transport_intake(), shared_));
  peer_rpc_mgr_->run();
  if (!packet_recv_) {
    velmora::log::event(Level::Error, kPeerManagerTarget, "peer manager run called twice");
    co_return;
  }
  auto receiver = std::move(*packet_recv_);
  // Moving out of an optional leaves it engaged, so only this reset makes the check above see that
  // the receiver has been taken.
  packet_recv_.reset();
  velmora::async::Clock& clock = global_ctx_->clock();
  tasks_->spawn(start_peer_recv(shared_, std::move(receiver), receive_turn_),
                "peer manager recv");
  tasks_->spawn(peer_sweep(peers_, clock), "peer sweep");
  tasks_->spawn(relay_eviction(relay_peer_map_, clock), "relay eviction");
  tasks_->spawn(demand_prune(shared_), "p2p demand prune");
  tasks_->spawn(session_sweep(session_store_, clock), "session sweep");
  tasks_->spawn(traffic_metrics_collector(traffic_recorder_, global_ctx_, global_ctx_->subscribe()),
                "traffic metrics collector");
  foreign_network_client_->run();
}

awaitable<void> PeerManager::add_packet_process_pipeline(PeerPacketFilterPtr filter) {
  // The guard is held until the coroutine ends, so whoever takes the lock to read sees the
  // pipeline either without the new filter or with it, never during the push.
  auto guard = co_await shared_->pipeline_lock.write();
  shared_->pipeline.push_back(std::move(filter));
}

awaitable<void> PeerManager::add_nic_packet_process_pipeline(NicPacketFilterPtr filter) {
  auto guard = co_await shared_->nic_pipeline_lock.write();
  shared_->nic_pipeline.push_back(std::move(filter));
  shared_->nic_filters_sole_source.store(sole_source_of(shared_->nic_pipeline), std::memory_order_relaxed);
  shared_->has_nic_filters.store(true, std::memory_order_release);
}

// Drops the filters and the registered RPC services. The background tasks are not touched and go
// on until the destructor.
awaitable<void> PeerManager::clear_resources() {
  // Packet pipelines before NIC pipelines, as everyone who takes both does.
  auto pipeline_guard = co_await shared_->pipeline_lock.write();
  auto nic_guard = co_await shared_->nic_pipeline_lock.write();
  // The filters move into locals, which are destroyed when the coroutine ends, after both locks
  // are released. Filter destructors therefore never run under the pipeline locks.
  std::vector<PeerPacketFilterPtr> pipeline = std::move(shared_->pipeline);
  std::vector<NicPacketFilterPtr> nic_pipeline = std::move(shared_->nic_pipeline);
  shared_->pipeline.clear();
  shared_->nic_pipeline.clear();
  shared_->has_nic_filters.store(false, std::memory_order_release);
  peer_rpc_mgr_->server().registry()->clear();
  // Released by hand, in the reverse order of taking, so that the locals above die with no lock
  // held.
  nic_guard.unlock();
  pipeline_guard.unlock();
}

awaitable<void> PeerManager::update_exit_nodes() {
  // The new list is built before the lock is taken, so readers are kept out only for the move.
  std::vector<boost::asio::ip::address> nodes;
  for (const auto& node : global_ctx_->config().get_exit_nodes()) nodes.push_back(to_asio(node));
  auto guard = co_await shared_->exit_nodes_lock.write();
  shared_->exit_nodes = std::move(nodes);
}

awaitable<std::vector<api::instance::Route>> PeerManager::list_routes() { co_return co_await get_route()->list_routes(); }

void PeerManager::add_route(RouteProviderPtr route) { peers_->add_route(std::move(route)); }

std::vector<std::pair<std::uint32_t, velmora::async::MonoTime>> PeerManager::p2p_demands() const {
  // Returns a copy. It can still contain demands that have expired or been met, until the next
  // prune pass removes them.
  std::vector<std::pair<std::uint32_t, velmora::async::MonoTime>> out;
  shared_->p2p_demand.for_each([&](const std::uint32_t& id, const velmora::async::MonoTime& t) { out.emplace_back(id, t); });
  return out;
}

// Reservations are kept by network name; add_tunnel_as_server releases one when a handshake that
// used it fails, or once admission of the connection has been decided.
std::size_t PeerManager::reserved_foreign_peer_id_count() const { return shared_->reserved_peer_ids->len(); }

std::string PeerManager::debug_string() const {
  const auto& ns = global_ctx_->net_ns();
  // Both are configured free text: their debug form keeps quotes and line breaks escaped.
  return "PeerManager { my_peer_id: " + std::to_string(my_peer_id_) +
         ", instance_name: " + velmora::quote_debug(global_ctx_->inst_name()) +
         ", net_ns: " + (ns ? "Some(" + velmora::quote_debug(*ns) + ")" : std::string("None")) + " }";
}

// Takes the packet straight to the handler without the packet channel, and completes when handling
// is done. The handler works on a reference into this manager, so the manager must stay alive
// until then.
awaitable<void> PeerManager::process_received_packet(tunnel::ZCPacket packet) {
  co_await handle_received_packet(*shared_, std::move(packet));
}

}  // namespace tarnwick::peers
