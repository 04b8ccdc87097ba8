#include "tarnwick/instance/node_components.hpp"

#include <algorithm>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/instance/direct_connector_component.hpp"
#include "tarnwick/instance/subnet_proxy.hpp"
#include "tarnwick/instance/socks5_gateway.hpp"
#include "tarnwick/instance/tcp_hole_punch_component.hpp"
#include "tarnwick/instance/udp_hole_punch_component.hpp"
#include "tarnwick/peer_center/latency_cost_calculator.hpp"
#include "tarnwick/peer_center/peer_manager_access.hpp"
#include "tarnwick/peers/foreign_network_client.hpp"
#include "tarnwick/tunnel/url.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using VoidResult = velmora::Result<void, common::Error>;

asio::awaitable<void> connector_routine(std::shared_ptr<connector::ManualConnectorManager> manager) {
  // The frame keeps the manager alive until the routine has wound down after its cancellation.
  co_await manager->run();
}

bool recorded_under(const std::shared_ptr<peers::PeerMap>& map, const std::string& url_text) {
  if (!map) return false;
  const auto alive = map->alive_conns();
  auto it = alive.find(url_text);
  return it != alive.end() && !it->second.empty();
}

}  // namespace

asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, common::CommonError>>
PeerManagerTunnelSink::add_client_tunnel(tunnel::TunnelPtr tunnel, bool is_directly_connected) {
  auto pm = peer_manager_.lock();
  if (!pm) {
    co_return velmora::err(common::CommonError(common::CommonError::DynamicError{
        common::Error::from_static("peer manager is gone")}));
  }
  auto added = co_await pm->add_client_tunnel(std::move(tunnel), is_directly_connected);
  if (!added) co_return velmora::err(std::move(added).error());
  co_return std::pair<std::uint32_t, common::Uuid>{added->first, added->second};
}

bool PeerManagerTunnelSink::has_live_connection_from(const std::string& url_text) {
  auto pm = peer_manager_.lock();
  if (!pm) return false;
  if (recorded_under(pm->get_peer_map(), url_text)) return true;
  auto client = pm->get_foreign_network_client();
  return client && recorded_under(client->get_peer_map(), url_text);
}

ConnectorManagerAdapter::ConnectorManagerAdapter(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                                                 boost::asio::any_io_executor executor)
    : sink_(std::make_shared<PeerManagerTunnelSink>(peer_manager)),
      manager_(std::make_shared<connector::ManualConnectorManager>(std::move(ctx), sink_)) {
  routine_ = velmora::async::spawn(executor, connector_routine(manager_), "conn_mgr_routine");
}

ConnectorManagerAdapter::~ConnectorManagerAdapter() { routine_.reset(); }

asio_void ConnectorManagerAdapter::add_connector(velmora::net::Url url) {
  auto parsed = tunnel::Url::parse(url.as_str());
  if (!parsed) {
    co_return velmora::err(
        common::Error::from_source(common::CommonError(common::CommonError::InvalidUrl{url.as_str()})));
  }
  manager_->add_connector(std::move(*parsed));
  co_return VoidResult{};
}

asio_void ConnectorManagerAdapter::remove_connector(velmora::net::Url url) {
  const auto not_found = [] { return common::Error::from_source(common::CommonError(common::CommonError::NotFound{})); };
  auto parsed = tunnel::Url::parse(url.as_str());
  if (!parsed) co_return velmora::err(not_found());
  // Only a URL the listing shows is marked. The listing first applies the removals still pending, so a URL that
  // is already marked (a second Remove before the next reconnect tick) is no longer there.
  const auto listed = manager_->list_connectors();
  const bool present = std::any_of(listed.begin(), listed.end(),
                                   [&](const auto& entry) { return entry.url().url() == parsed->to_string(); });
  if (!present) co_return velmora::err(not_found());
  auto removed = manager_->remove_connector(*parsed);
  if (!removed) co_return velmora::err(common::Error::from_source(std::move(removed).error()));
  co_return VoidResult{};
}

asio::awaitable<std::vector<velmora::net::Url>> ConnectorManagerAdapter::list_connectors() {
  std::vector<velmora::net::Url> out;
  for (const auto& entry : manager_->list_connectors()) {
    if (auto url = velmora::net::Url::parse(entry.url().url())) out.push_back(std::move(*url));
  }
  co_return out;
}

PeerCenterComponent::PeerCenterComponent(const PeerManagerPtr& peer_manager)
    : center_(std::make_shared<peer_center::PeerCenterInstance>(
          std::make_shared<peer_center::PeerManagerPeerAccess>(peer_manager))) {}

asio_void PeerCenterComponent::start(global_ctx::GlobalCtxPtr, PeerManagerPtr peer_manager) {
  auto init = co_await center_->init();
  if (!init) co_return velmora::err(common::Error::from_text(init.error().message()));
  // A peer manager without a route of its own answers with the inert route, which ignores the calculator.
  peers::RouteCostCalculatorPtr calculator = center_->make_cost_calculator();
  auto route = peer_manager->get_route();
  co_await route->set_route_cost_fn(std::move(calculator));
  co_return VoidResult{};
}

velmora::Result<void, common::Error> PeerAclFilterComponent::reload_rules(std::optional<::acl::Acl> acl) {
  auto pm = peer_manager_.lock();
  if (!pm) return velmora::err(common::Error::from_static("peer manager is gone"));
  pm->acl_filter()->reload_rules(acl);
  return {};
}

ComponentsFactory node_components(boost::asio::any_io_executor executor) {
  return [executor](const global_ctx::GlobalCtxPtr& ctx, const PeerManagerPtr& peer_manager) {
    InstanceComponents parts;
    parts.manual_connector = std::make_shared<ConnectorManagerAdapter>(ctx, peer_manager, executor);
    parts.direct_connector = std::make_shared<DirectConnectorComponent>(ctx, peer_manager);
    parts.udp_hole_punch = std::make_shared<UdpHolePunchComponent>(peer_manager, executor);
    parts.tcp_hole_punch = std::make_shared<TcpHolePunchComponent>(peer_manager, executor);
    parts.peer_center = std::make_shared<PeerCenterComponent>(peer_manager);
    parts.acl_filter = std::make_shared<PeerAclFilterComponent>(peer_manager);
    parts.ip_proxy = std::make_shared<SubnetProxyComponent>(ctx, peer_manager, executor);
    parts.socks5 = std::make_shared<Socks5GatewayComponent>(ctx, peer_manager, executor);
    return parts;
  };
}

}  // namespace tarnwick::instance
