#include "tarnwick/instance/instance.hpp"

#include <random>

#include "tarnwick/common/secret_digest.hpp"
#include "tarnwick/config/secret_mask.hpp"
#include "tarnwick/connector/dns_lookups.hpp"
#include "tarnwick/instance/node_components.hpp"
#include "tarnwick/instance/public_ipv6_provider.hpp"
#include "tarnwick/instance/whitelists.hpp"
#include "tarnwick/peers/foreign_network_manager_packet.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/stun_client/stun_settings.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using VoidResult = velmora::Result<void, common::Error>;
constexpr std::string_view kTarget = "tarnwick::instance::instance";
constexpr auto kCleanupWatch = std::chrono::seconds(10);
constexpr auto kCleanupPoll = std::chrono::milliseconds(50);

std::uint32_t draw_peer_id() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(1, std::numeric_limits<std::uint32_t>::max());
  return draw(generator);
}

class PeerManagerRoutes final : public RouteSource {
 public:
  explicit PeerManagerRoutes(std::shared_ptr<peers::PeerManager> manager) : manager_(std::move(manager)) {}
  asio::awaitable<std::vector<::api::instance::Route>> list_routes() override {
    co_return co_await manager_->list_routes();
  }
  asio::awaitable<std::chrono::steady_clock::time_point> route_update_stamp() override {
    co_return co_await manager_->get_route()->get_peer_info_last_update_time();
  }
  asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override {
    co_return co_await manager_->get_route()->list_proxy_cidrs();
  }

 private:
  std::shared_ptr<peers::PeerManager> manager_;
};

// Counts what the mesh delivers to the interface. A packet sent in place while the loop waits on the empty channel
// is counted by this plain step on the sender's stack; the channel holds only what came while the loop was busy.
class NicCountingTaker final : public velmora::async::PlainTaker<tunnel::ZCPacket> {
 public:
  explicit NicCountingTaker(Instance::NicCounter& counter) : counter_(counter) {}
  Took take(tunnel::ZCPacket& packet) override {
    count(packet);
    return Took::Done;
  }
  void count(const tunnel::ZCPacket& packet) {
    counter_.packets.fetch_add(1, std::memory_order_relaxed);
    counter_.bytes.fetch_add(packet.payload().size(), std::memory_order_relaxed);
  }

 private:
  Instance::NicCounter& counter_;
};

asio::awaitable<void> drain_nic(velmora::async::Receiver<tunnel::ZCPacket> receiver,
                                std::shared_ptr<Instance::NicCounter> counter) {
  NicCountingTaker taker(*counter);
  const auto executor = co_await asio::this_coro::executor;
  velmora::async::PlainTakerOffer<tunnel::ZCPacket> offer(receiver, taker, executor);
  for (;;) {
    auto packet = receiver.try_recv();
    if (!packet) {
      if (packet.error().code == velmora::async::RecvErrc::closed) co_return;
      co_await receiver.wait_nonempty();
      continue;
    }
    taker.count(*packet);
  }
}

asio::awaitable<void> instance_cleanup_task(std::weak_ptr<peers::PeerManager> weak, std::uint32_t peer_id,
                                            velmora::async::Clock& clock) {
  if (auto alive = weak.lock()) co_await alive->clear_resources();
  const auto start = clock.now();
  for (;;) {
    if (clock.now() - start >= kCleanupWatch) co_return;
    co_await clock.sleep_for(kCleanupPoll);
    if (weak.expired()) {
      VELMORA_LOG_INFO(kTarget, "Instance for peer {} dropped, all resources cleared.", peer_id);
      co_return;
    }
  }
}

// A dynamic error travels on as itself; the other kinds become its source.
common::Error error_of(common::CommonError e) {
  if (const auto* dynamic = e.get<common::CommonError::DynamicError>()) return dynamic->error;
  return common::Error::from_source(std::move(e));
}

std::shared_ptr<foreign_network::ForeignNetworkManager> default_foreign_networks(const global_ctx::GlobalCtxPtr& ctx,
                                                                                 asio::any_io_executor executor) {
  foreign_network::ForeignNetworkManager::Options options;
  options.route_factory = peers::peer_ospf_route_factory(executor);
  return foreign_network::ForeignNetworkManager::create(ctx, executor, std::move(options));
}

}  // namespace

Instance::Options Instance::Options::inert() {
  Options options;
  options.components = [](const global_ctx::GlobalCtxPtr&, const PeerManagerPtr&) { return InstanceComponents{}; };
  options.route_factory = [](std::uint32_t, global_ctx::GlobalCtxPtr,
                             std::shared_ptr<rpc::PeerRpcManager>) -> peers::NetworkRoutePtr { return nullptr; };
  options.foreign_networks = [](const global_ctx::GlobalCtxPtr&,
                                asio::any_io_executor) -> std::shared_ptr<foreign_network::ForeignNetworkManager> {
    return nullptr;
  };
  return options;
}

std::shared_ptr<RouteSource> route_source_of(std::shared_ptr<peers::PeerManager> peer_manager) {
  return std::make_shared<PeerManagerRoutes>(std::move(peer_manager));
}

velmora::Result<std::unique_ptr<Instance>, common::Error> Instance::create(std::shared_ptr<config::ConfigLoader> config,
                                                                          boost::asio::any_io_executor executor,
                                                                          velmora::async::Clock& clock,
                                                                          Options options) {
  std::unique_ptr<Instance> inst(new Instance());
  inst->executor_ = executor;
  // "txt:" STUN server entries are expanded with the node's TXT lookup (the STUN side sits below the connectors).
  stun_client::install_default_txt_lookup(&connector::get_txt_record);
  inst->global_ctx_ = global_ctx::GlobalCtx::create(config, clock, executor);
  auto& ctx = inst->global_ctx_;
  inst->stats_cleanup_ = ctx->stats().spawn_cleanup(executor);
  VELMORA_LOG_INFO(kTarget, "[INIT] instance creating. config: {}", config::mask_secret_values(config->dump()));
  inst->inst_name_ = ctx->inst_name();
  inst->id_ = config->get_id();

  auto [nic_sender, nic_receiver] = peers::PeerManager::make_nic_channel(kNicChannelCapacity);
  peers::PeerManager::Options pm_options;
  pm_options.route_factory =
      options.route_factory ? std::move(options.route_factory) : peers::peer_ospf_route_factory(executor);
  std::shared_ptr<foreign_network::ForeignNetworkManager> foreign_networks =
      options.foreign_networks ? options.foreign_networks(ctx, executor) : default_foreign_networks(ctx, executor);
  pm_options.foreign_networks = foreign_networks;
  pm_options.my_peer_id = draw_peer_id();
  const std::shared_ptr<common::ConnWorkers> conn_workers = options.conn_workers;
  pm_options.conn_workers = std::move(options.conn_workers);
  const auto flags = ctx->get_flags();
  // A network the relay whitelist does not admit announces that it avoids relaying data.
  if (!peers::is_network_in_relay_whitelist(flags.relay_network_whitelist(),
                                            ctx->network_identity().network_name)) {
    ctx->set_avoid_relay_data(true);
  }
  if (flags.enable_encryption()) {
    const std::string secret = ctx->network_identity().network_secret.value_or("");
    pm_options.encryptor = tunnel::create_encryptor(flags.encryption_algorithm(), common::derive_data_key_128(secret),
                                                    common::derive_data_key_256(secret));
  }
  auto pm = peers::PeerManager::create(ctx, std::move(nic_sender), executor, std::move(pm_options));
  if (!pm) return velmora::err(error_of(std::move(pm).error()));
  inst->peer_manager_ = std::move(pm).value();
  if (foreign_networks) foreign_networks->attach(inst->peer_manager_);
  inst->nic_receiver_.emplace(std::move(nic_receiver));
  inst->route_source_ = route_source_of(inst->peer_manager_);
  inst->listener_manager_ = std::make_unique<ListenerManager>(ctx, inst->peer_manager_);
  // The UDP listeners' receive loops (the system calls of every datagram of every connection) on the first
  // worker: on the instance thread they were the largest share left of its work under many connections.
  if (conn_workers && conn_workers->io_loops_on_workers()) {
    inst->listener_manager_->set_receive_executor(conn_workers->executor_of(0));
  }
  const ComponentsFactory components = options.components ? std::move(options.components) : node_components(executor);
  inst->components_ = components(ctx, inst->peer_manager_);
  return inst;
}

Instance::~Instance() {
  // The STUN loops and the address refresh run on this instance's executor; the context may outlive it.
  if (global_ctx_) global_ctx_->stop_collector_tasks();
  if (peer_manager_) {
    velmora::async::spawn_detached(
        executor_, instance_cleanup_task(peer_manager_, peer_manager_->my_peer_id(), global_ctx_->clock()),
        "instance_cleanup_task");
  }
  // The members go after this, last declared first. Nothing runs between their releases (this is the instance's
  // own thread), and tasks that still hold a component keep it until they end, so no order of theirs shows.
}

asio::awaitable<VoidResult> Instance::run() {
  auto& ctx = global_ctx_;
  auto& config = ctx->config();

  // 1. The public-IPv6 provider role is not available in this build; otherwise it is kept withdrawn.
  if (config.get_ipv6_public_addr_provider()) {
    co_return velmora::err(common::Error::from_text(std::string(kPublicIpv6ProviderRefusal)));
  }
  (void)public_ipv6_provider_reconcile(*ctx);

  // Nothing reads the NIC channel yet: drain and count it so that the receive loop never stalls on it.
  if (nic_receiver_) {
    nic_drain_ = velmora::async::spawn(
        executor_, drain_nic(std::move(*nic_receiver_), nic_counter_),
        "nic drain");
    nic_receiver_.reset();
  }

  // 2-3. Listeners.
  VELMORA_CO_TRY_VOID(listener_manager_->prepare());
  VELMORA_CO_TRY_VOID(co_await listener_manager_->run());

  // 4. The peer manager.
  co_await peer_manager_->run();

  // 5. The public-IPv6 provider's reconcile loop.
  public_ipv6_provider_ = start_public_ipv6_provider(executor_, ctx);

  // 6. Automatic address.
  if (config.get_dhcp()) {
    dhcp_task_ = velmora::async::spawn(executor_, automatic_ipv4_task(route_source_, ctx), "dhcp ip watch");
  }

  // 7. ACL with the whitelists.
  VELMORA_CO_TRY(auto acl, build_acl_with_whitelists(config));
  VELMORA_CO_TRY_VOID(components_.acl_filter->reload_rules(std::move(acl)));

  // 8. IP proxy.
  VELMORA_CO_TRY_VOID(co_await components_.ip_proxy->start(ctx, peer_manager_));
  VELMORA_CO_TRY_VOID(co_await components_.direct_connector->start(ctx, peer_manager_));

  // 9-10. Hole punching.
  const auto flags = ctx->get_flags();
  if (!flags.disable_udp_hole_punching()) {
    VELMORA_CO_TRY_VOID(co_await components_.udp_hole_punch->start(ctx, peer_manager_));
  }
  if (flags.disable_tcp_hole_punching()) {
    VELMORA_LOG_DEBUG(kTarget, "tcp hole punch disabled by disable_tcp_hole_punching(={});",
                      flags.disable_tcp_hole_punching());
  } else {
    VELMORA_LOG_INFO(kTarget, "tcp hole punch client start");
    VELMORA_CO_TRY_VOID(co_await components_.tcp_hole_punch->start(ctx, peer_manager_));
    VELMORA_LOG_INFO(kTarget, "tcp hole punch server register rpc");
  }

  // 11-12. Peer center, and its latency map as the route's link costs.
  VELMORA_CO_TRY_VOID(co_await components_.peer_center->start(ctx, peer_manager_));

  // 13. Configured peers.
  for (const auto& peer : config.get_peers()) {
    VELMORA_CO_TRY_VOID(co_await components_.manual_connector->add_connector(peer.uri));
  }

  // 14. Proxied-network monitor.
  proxy_cidrs_monitor_ = velmora::async::spawn(
      executor_,
      [](std::shared_ptr<ProxyCidrsMonitor> monitor) -> asio::awaitable<void> { co_await monitor->run(); }(
          std::make_shared<ProxyCidrsMonitor>(route_source_, ctx)),
      "proxy cidrs monitor");

  // 15. VPN portal.
  if (config.get_vpn_portal_config()) {
    VELMORA_LOG_WARN(kTarget, "a VPN portal is configured; this build has only the {} portal, which serves no client",
                     components_.vpn_portal->name());
    VELMORA_CO_TRY_VOID(co_await components_.vpn_portal->start(ctx, peer_manager_));
  }

  // 16. SOCKS5 portal and port forwards.
  if (auto portal = config.get_socks5_portal()) {
    auto ip = portal->ip_host();
    if (!ip || !portal->port()) {
      co_return velmora::err(common::Error::from_text("the SOCKS5 portal needs an IP address and a port: " +
                                                      portal->as_str()));
    }
    VELMORA_CO_TRY_VOID(co_await components_.socks5->start_portal(velmora::net::SocketAddr{*ip, *portal->port(), 0}));
  }
  VELMORA_CO_TRY_VOID(co_await components_.socks5->reload_port_forwards(config.get_port_forwards()));
  VELMORA_CO_TRY_VOID(co_await components_.socks5->attach(peer_manager_));
  co_return VoidResult{};
}

}  // namespace tarnwick::instance
