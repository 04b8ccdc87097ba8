#include "tarnwick/foreign_network/foreign_network_manager.hpp"

#include <algorithm>
#include <random>

#include "velmora/base/bytes.hpp"

#include "foreign_network_manager_internal.hpp"
#include "tarnwick/peer_center/latency_cost_calculator.hpp"
#include "tarnwick/peer_rpc_service/direct_connector_rpc.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::foreign_network {

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::foreign_network_manager";
using velmora::log::Level;

CommonResult<void> refusal(std::string text) {
  return velmora::err(common::CommonError(common::CommonError::DynamicError{common::Error::from_text(std::move(text))}));
}

bool digest_empty(const std::optional<config::SecretDigest>& digest) {
  if (!digest) return true;
  for (auto b : *digest) {
    if (b != 0) return false;
  }
  return true;
}

std::string identity_text(const config::NetworkIdentity& identity) {
  // The secret never shows; the digest only as whether it is there.
  return "NetworkIdentity { network_name: \"" + identity.network_name + "\", network_secret: " +
         (identity.network_secret ? "Some(***)" : "None") + ", network_secret_digest: " +
         (digest_empty(identity.network_secret_digest) ? "None" : "Some(***)") + " }";
}

// The entry's context: a fresh configuration with the peer's identity, the node's host name behind
// "PublicServer_", the node's secure mode and mapped listeners, and the relay transports the node allows. It
// shares the node's STUN collector (the entry reports the node's NAT type and public addresses) and announces
// the node's feature flags as a public server's.
global_ctx::GlobalCtxPtr build_entry_context(const global_ctx::GlobalCtx& node, const config::NetworkIdentity& network,
                                             bool relay_data) {
  auto config = config::TomlConfigLoader::new_from_str("").value();
  config->set_network_identity(network);
  config->set_hostname("PublicServer_" + node.get_hostname());
  config->set_secure_mode(node.config().get_secure_mode());
  auto node_flags = node.get_flags();
  auto flags = config->get_flags();
  flags.set_disable_relay_kcp(!node_flags.enable_relay_foreign_network_kcp());
  flags.set_disable_relay_quic(!node_flags.enable_relay_foreign_network_quic());
  config->set_flags(flags);
  config->set_mapped_listeners(node.config().get_mapped_listeners());
  auto ctx = global_ctx::GlobalCtx::create(config, node.clock());
  ctx->set_hostname("PublicServer_" + node.get_hostname());
  ctx->replace_stun_info_collector(node.get_stun_info_collector());
  auto features = node.get_feature_flags();
  features.set_is_public_server(true);
  if (!relay_data) features.set_avoid_relay_data(true);
  ctx->set_feature_flags(std::move(features));
  for (const auto& url : node.get_running_listeners()) ctx->add_running_listener(url);
  return ctx;
}

}  // namespace

std::string_view drop_reason_name(ForeignDrop reason) {
  switch (reason) {
    case ForeignDrop::TooShort: return "too_short";
    case ForeignDrop::PayloadHeader: return "payload_header";
    case ForeignDrop::RelayDataOff: return "relay_data_off";
    case ForeignDrop::RelayLimited: return "relay_limited";
    case ForeignDrop::RpcChannelFull: return "rpc_channel_full";
    case ForeignDrop::NoSecureSession: return "no_secure_session";
    case ForeignDrop::UnknownInnerSender: return "unknown_inner_sender";
    case ForeignDrop::NotHosted: return "not_hosted";
    case ForeignDrop::ForgedEntrySender: return "forged_entry_sender";
    case ForeignDrop::SendFailed: return "send_failed";
    case ForeignDrop::Count: break;
  }
  return "unknown";
}

ForeignNetworkEntry::~ForeignNetworkEntry() {
  tasks.reset();
  if (entry_ctx) entry_ctx->set_trusted_keys(network.network_name, {});
  VELMORA_LOG_DEBUG(kTarget, "drop foreign network entry");
}

ForeignEntryRollbackGuard::~ForeignEntryRollbackGuard() {
  if (!armed_) return;
  auto manager = manager_.lock();
  if (!manager) return;
  velmora::log::event(Level::Warn, kTarget, "rollback newly added foreign network entry after add_peer_conn returned error",
                      {{"network_name", network_name_}});
  manager->remove_peer(peer_id_, network_name_);
}

std::shared_ptr<ForeignNetworkManager> ForeignNetworkManager::create(global_ctx::GlobalCtxPtr node_ctx,
                                                                     boost::asio::any_io_executor ex, Options options) {
  return std::shared_ptr<ForeignNetworkManager>(new ForeignNetworkManager(std::move(node_ctx), ex, std::move(options)));
}

ForeignNetworkManager::ForeignNetworkManager(global_ctx::GlobalCtxPtr node_ctx, boost::asio::any_io_executor ex,
                                             Options options)
    : node_ctx_(std::move(node_ctx)), executor_(ex), options_(std::move(options)),
      tasks_(std::make_unique<velmora::async::ReapedTaskSet>(ex)) {}

ForeignNetworkManager::~ForeignNetworkManager() {
  tasks_.reset();
  state_->entries_by_network.clear();
}

void ForeignNetworkManager::attach(std::weak_ptr<peers::PeerManager> peer_manager) {
  peer_manager_ = std::move(peer_manager);
}

ForeignNetworkEntryPtr ForeignNetworkManager::foreign_network_entry_get(const std::string& network_name) const {
  return state_->entries_by_network.get(network_name).value_or(nullptr);
}

std::vector<std::shared_ptr<peers::PeerMap>> ForeignNetworkManager::peer_maps_of_peer(std::uint32_t peer_id) {
  std::set<std::string> names;
  {
    std::lock_guard lock(state_->lock);
    if (auto it = state_->networks_by_peer.find(peer_id); it != state_->networks_by_peer.end()) names = it->second;
  }
  std::vector<std::shared_ptr<peers::PeerMap>> maps;
  for (const std::string& name : names) {
    if (auto entry = foreign_network_entry_get(name)) maps.push_back(entry->peer_map);
  }
  return maps;
}

std::optional<std::uint32_t> ForeignNetworkManager::my_peer_id_in_network(const std::string& network_name) {
  auto entry = foreign_network_entry_get(network_name);
  if (!entry) return std::nullopt;
  return entry->my_peer_id;
}

bool ForeignNetworkManager::trusts_credential_key(const std::string& network_name,
                                                  std::span<const std::uint8_t> pubkey) {
  auto entry = foreign_network_entry_get(network_name);
  return entry && entry->entry_ctx->is_pubkey_trusted(pubkey, entry->network.network_name,
                                                      global_ctx::TrustedKeyFilter::CredentialOnly);
}

ForeignNetworkEntryPtr ForeignNetworkManager::build_entry(const config::NetworkIdentity& network,
                                                          std::uint32_t my_peer_id, bool relay_data) {
  // Runs under the manager's lock: allocations only, nothing waits.
  auto entry = std::make_shared<ForeignNetworkEntry>();
  entry->network = network;
  entry->my_peer_id = my_peer_id;
  entry->node_ctx = node_ctx_;
  entry->relay_data = relay_data;
  entry->entry_ctx = build_entry_context(*node_ctx_, network, relay_data);
  auto [packet_tx, packet_rx] = velmora::async::channel<tunnel::ZCPacket>(kEntryPacketChannelCapacity);
  entry->packet_recv.emplace(std::move(packet_rx));
  entry->peer_map = std::make_shared<peers::PeerMap>(std::move(packet_tx), entry->entry_ctx, executor_, my_peer_id);
  std::weak_ptr<peers::PeerMap> weak_map = entry->peer_map;
  entry->traffic = std::make_shared<peers::TrafficRecorder>(
      entry->entry_ctx,
      peers::route_instance_id_resolver(
          [weak_map](std::uint32_t peer_id) { return route_peer_info_of(weak_map, peer_id); }),
      my_peer_id);
  entry->relay = peers::RelayPeerMap::create(entry->peer_map, nullptr, entry->entry_ctx, my_peer_id,
                                             std::make_shared<peers::PeerSessionStore>(node_ctx_->clock()), executor_);
  auto [rpc_tx, rpc_rx] = velmora::async::channel<tunnel::ZCPacket>(kEntryRpcChannelCapacity);
  entry->rpc_sender.emplace(std::move(rpc_tx));
  ForeignNetworkRpcTransport::BehindOtherNode behind =
      [manager = weak_from_this(), weak_map, name = network.network_name](std::uint32_t peer_id) {
        return peer_behind_other_node(manager, weak_map, name, peer_id);
      };
  entry->rpc_manager = std::make_shared<rpc::PeerRpcManager>(
      std::make_shared<ForeignNetworkRpcTransport>(weak_map, std::move(rpc_rx), my_peer_id, std::move(behind)),
      executor_, node_ctx_->clock());
  // Members ask the public node where it can be reached directly: the node's listeners and addresses.
  peer_rpc_service::register_direct_connector_rpc(
      *entry->rpc_manager->server().registry(),
      std::make_shared<peer_rpc_service::DirectConnectorRpcHandler>(
          entry->entry_ctx, std::make_shared<peer_rpc_service::CollectorIpSource>(entry->entry_ctx)),
      network.network_name);
  const auto limit = node_ctx_->get_flags().foreign_relay_bps_limit();
  if (limit != std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t rate = std::max<std::uint64_t>(limit, 8196);
    // The node's table also holds the peer connections' buckets, "instance:recv" for the own network and
    // "<network>:recv" for others, and a hosted network's name is whatever its members chose: under its bare name,
    // a network called "instance:recv" would share (and drain) the own network's receive bucket. The suffix keeps
    // the hosted networks' buckets apart from those.
    entry->relay_limiter = node_ctx_->token_buckets().token_bucket_for_name(
        executor_, network.network_name + ":relay",
        acl::TokenBucketConfig{.capacity = rate, .refill_rate = rate, .refill_interval = std::chrono::milliseconds(10)});
  }
  entry->peer_center = std::make_shared<peer_center::PeerCenterInstance>(
      std::make_shared<ForeignEntryPeerAccess>(entry->peer_map, entry->entry_ctx, entry->rpc_manager));
  entry->tasks = std::make_unique<velmora::async::ReapedTaskSet>(executor_);
  return entry;
}

boost::asio::awaitable<ForeignNetworkManager::Inserted> ForeignNetworkManager::get_or_insert_entry(
    const config::NetworkIdentity& network, std::uint32_t my_peer_id, std::uint32_t peer_id, bool relay_data) {
  Inserted out;
  {
    std::lock_guard lock(state_->lock);
    out.entry = state_->entries_by_network.get_or_insert_with(network.network_name, [&] {
      out.created = true;
      return build_entry(network, my_peer_id, relay_data);
    });
    state_->networks_by_peer[peer_id].insert(network.network_name);
    state_->last_update_by_network[network.network_name] = node_ctx_->clock().wall_now();
  }
  if (out.created) co_await bring_into_service(out.entry);
  co_return out;
}

boost::asio::awaitable<void> ForeignNetworkManager::bring_into_service(ForeignNetworkEntryPtr entry) {
  // The route: one that does not open is logged and the entry serves without it.
  if (options_.route_factory) {
    auto route = options_.route_factory(entry->my_peer_id, entry->entry_ctx, entry->rpc_manager);
    if (route) {
      auto opened = co_await route->open(std::make_unique<ForeignNetworkRouteInterface>(
          entry->network, entry->peer_map, weak_from_this(), entry->my_peer_id));
      if (opened) {
        co_await route->set_route_cost_fn(peers::RouteCostCalculatorPtr(entry->peer_center->make_cost_calculator()));
        entry->peer_map->add_route(route);
        entry->route = route;
      } else {
        velmora::log::event(Level::Error, kTarget, "route of hosted network did not open",
                            {{"network_name", entry->network.network_name}, {"e", opened.error().message()}});
      }
    }
  }
  entry->tasks->spawn(run_packet_loop(entry, weak_from_this()), "foreign network packet loop");
  entry->tasks->spawn(evict_relay_sessions(entry->relay, node_ctx_->clock()), "foreign network relay eviction");
  entry->tasks->spawn(follow_relay_flag(entry), "foreign network relay flag");
  if (entry->route) {
    entry->tasks->spawn(follow_other_public_nodes(entry, weak_from_this(), node_ctx_->clock()),
                        "foreign network other public nodes");
  }
  entry->rpc_manager->run();
  auto started = co_await entry->peer_center->init();
  if (!started) {
    velmora::log::event(Level::Error, kTarget, "peer center of hosted network did not start",
                        {{"network_name", entry->network.network_name}, {"e", started.error().message()}});
  }
}

void ForeignNetworkManager::remove_peer(std::uint32_t peer_id, const std::string& network_name) {
  ForeignNetworkEntryPtr removed;
  {
    std::lock_guard lock(state_->lock);
    if (auto it = state_->networks_by_peer.find(peer_id); it != state_->networks_by_peer.end()) {
      it->second.erase(network_name);
      if (it->second.empty()) state_->networks_by_peer.erase(it);
    }
    removed = state_->entries_by_network
                  .remove_if(network_name, [](const ForeignNetworkEntryPtr& e) { return e->peer_map->list_peers().empty(); })
                  .value_or(nullptr);
    if (removed) state_->last_update_by_network.erase(network_name);
    state_->shrink_when_roomy();
  }
  // The entry (its tasks, its context) goes outside the lock.
  removed.reset();
}

void ForeignNetworkManager::forget_refused_membership(std::uint32_t peer_id, const ForeignNetworkEntry& entry) {
  std::lock_guard lock(state_->lock);
  if (entry.peer_map->get_peer(peer_id)) return;
  auto it = state_->networks_by_peer.find(peer_id);
  if (it == state_->networks_by_peer.end()) return;
  it->second.erase(entry.network.network_name);
  if (it->second.empty()) state_->networks_by_peer.erase(it);
}

void ForeignNetworkManager::keep_membership(std::uint32_t peer_id, const ForeignNetworkEntry& entry) {
  std::lock_guard lock(state_->lock);
  // A peer already gone again has had its PeerRemoved, or will find no row to take.
  if (entry.peer_map->get_peer(peer_id)) state_->networks_by_peer[peer_id].insert(entry.network.network_name);
}

void ForeignNetworkManager::start_event_handler(const ForeignNetworkEntryPtr& entry) {
  tasks_->spawn(run_event_handler(entry->entry_ctx->subscribe(), entry, state_, weak_from_this()),
                "foreign network event handler");
}

boost::asio::awaitable<CommonResult<void>> ForeignNetworkManager::add_peer_conn(peers::PeerConnPtr conn,
                                                                               bool /*trusted*/) {
  const auto info = conn->get_conn_info();
  const config::NetworkIdentity peer_network = conn->get_network_identity();
  const std::string& name = peer_network.network_name;
  velmora::log::event(Level::Info, kTarget, "add new peer conn in foreign network manager",
                      {{"peer_conn", conn->debug_string()}, {"network", identity_text(peer_network)}});

  const auto flags = node_ctx_->get_flags();
  bool relay_data = true;
  if (!peers::is_network_in_relay_whitelist(flags.relay_network_whitelist(), name)) {
    if (!flags.relay_all_peer_rpc()) co_return refusal("network " + name + " not in whitelist");
    relay_data = false;
  }
  if (digest_empty(peer_network.network_secret_digest) && !foreign_network_entry_get(name)) {
    co_return refusal("foreign network " + name + " is not established by a secret-verified peer yet");
  }

  const std::uint32_t peer_id = info.peer_id();
  const std::uint32_t conn_my_peer_id = conn->my_peer_id();
  auto [entry, created] = co_await get_or_insert_entry(peer_network, conn_my_peer_id, peer_id, relay_data);
  ForeignEntryRollbackGuard guard(weak_from_this(), name, peer_id, created);

  if (!entry->event_handler_started.exchange(true)) start_event_handler(entry);

  const auto noise = conn->noise_result();
  const std::string remote_key = noise ? noise->remote_static_pubkey : std::string();
  const bool identity_match = entry->network == peer_network;
  const bool credential_trusted =
      digest_empty(peer_network.network_secret_digest) && remote_key.size() == 32 &&
      entry->entry_ctx->is_pubkey_trusted(velmora::bytes_of(remote_key), entry->network.network_name,
                                          global_ctx::TrustedKeyFilter::CredentialOnly);
  const peers::PeerIdentityType identity_type = noise ? noise->peer_identity_type : peers::PeerIdentityType::Admin;
  const bool invalid_identity_type = credential_trusted && identity_type == peers::PeerIdentityType::Admin;

  auto lock = co_await entry->lock.lock();
  std::optional<std::string> refused;
  if (entry->my_peer_id != conn_my_peer_id) {
    refused = "my peer id not match. exp: " + std::to_string(entry->my_peer_id) + " real: " +
              std::to_string(conn_my_peer_id) + ", need retry connect";
  } else if (invalid_identity_type) {
    refused = "credential-trusted foreign peer has invalid identity type: " + std::string(peers::to_string(identity_type));
  } else if (!identity_match && !credential_trusted) {
    refused = "foreign peer identity not trusted. exp: " + identity_text(entry->network) + " real: " +
              identity_text(peer_network) + ", remote_pubkey_len: " + std::to_string(remote_key.size()) +
              ", credential_trusted: " + (credential_trusted ? "true" : "false");
  }
  if (refused) {
    velmora::log::event(Level::Error, kTarget, "foreign network entry not match, disconnect peer", {{"err", *refused}});
    if (!created) forget_refused_membership(peer_id, *entry);
    lock.unlock();
    co_return refusal(*refused);
  }
  if (!created) {
    // Only direct connections count (not closed, not made by hole punching).
    std::size_t conns = 0;
    if (auto peer = entry->peer_map->get_peer(peer_id)) conns = peer->directly_connected_conn_ids().size();
    if (conns >= kMaxDirectConnsPerPeer) {
      lock.unlock();
      co_return refusal("too many direct conns, cur: " + std::to_string(conns) +
                        ", max: " + std::to_string(kMaxDirectConnsPerPeer));
    }
  }
  auto added = co_await entry->peer_map->add_new_peer_conn(std::move(conn));
  if (added) {
    guard.disarm();
    keep_membership(peer_id, *entry);
  } else if (!created) {
    forget_refused_membership(peer_id, *entry);
  }
  lock.unlock();
  co_return added;
}

boost::asio::awaitable<api::instance::ListForeignNetworkResponse> ForeignNetworkManager::list_foreign_networks(
    bool include_trusted_keys) {
  api::instance::ListForeignNetworkResponse out;
  std::vector<ForeignNetworkEntryPtr> entries;
  state_->entries_by_network.for_each([&](const std::string&, const ForeignNetworkEntryPtr& e) { entries.push_back(e); });
  for (const auto& e : entries) {
    auto& pb = (*out.mutable_foreign_networks())[e->network.network_name];
    // Always 32 bytes: zeros for a network whose first peer presented no digest.
    std::string digest(32, '\0');
    if (e->network.network_secret_digest) {
      digest.assign(e->network.network_secret_digest->begin(), e->network.network_secret_digest->end());
    }
    pb.set_network_secret_digest(digest);
    pb.set_my_peer_id_for_this_network(e->my_peer_id);
    if (include_trusted_keys) {
      // The keys the hosted network's route recorded, unexpired, by key bytes.
      auto keys = e->entry_ctx->collect_unexpired_trusted_keys(e->network.network_name);
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, record] : keys) {
        auto& info = *pb.add_trusted_keys();
        info.set_pubkey(key);
        info.set_source(record.credential ? api::instance::TrustedKeySourcePb::OspfCredential
                                          : api::instance::TrustedKeySourcePb::OspfNode);
        if (record.expiry_unix) info.set_expiry_unix(*record.expiry_unix);
      }
    }
    for (auto peer_id : e->peer_map->list_peers()) {
      auto& peer = *pb.add_peers();
      peer.set_peer_id(peer_id);
      for (auto& conn : e->peer_map->list_peer_conns(peer_id)) *peer.add_conns() = std::move(conn);
    }
  }
  co_return out;
}

boost::asio::awaitable<peers::ForeignNetworkRouteInfoMap> ForeignNetworkManager::list_route_infos(
    std::uint32_t my_peer_id) {
  peers::ForeignNetworkRouteInfoMap out;
  std::vector<ForeignNetworkEntryPtr> entries;
  state_->entries_by_network.for_each([&](const std::string&, const ForeignNetworkEntryPtr& e) { entries.push_back(e); });
  std::map<std::string, velmora::async::WallTime> updated;
  {
    std::lock_guard lock(state_->lock);
    updated = state_->last_update_by_network;
  }
  for (const auto& e : entries) {
    peer_rpc::ForeignNetworkRouteInfoEntry info;
    for (auto id : e->peer_map->list_peers()) info.add_foreign_peer_ids(id);
    // A network without a row of its last membership change is advertised as changed now.
    velmora::async::WallTime changed = node_ctx_->clock().wall_now();
    if (auto it = updated.find(e->network.network_name); it != updated.end()) changed = it->second;
    const auto since = changed.time_since_epoch();
    info.mutable_last_update()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    info.mutable_last_update()->set_nanos(
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000));
    if (e->network.network_secret_digest) {
      info.set_network_secret_digest(
          std::string(e->network.network_secret_digest->begin(), e->network.network_secret_digest->end()));
    }
    info.set_my_peer_id_for_this_network(e->my_peer_id);
    out.emplace(std::make_pair(my_peer_id, e->network.network_name), std::move(info));
  }
  co_return out;
}

}  // namespace tarnwick::foreign_network
