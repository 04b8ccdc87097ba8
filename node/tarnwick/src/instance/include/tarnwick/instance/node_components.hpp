#pragma once
// The components a full node runs beside its peer manager: the manual connector manager of the connector area
// (its reconnect routine starts when the components are built) and the peer center of the own network, whose
// latency map becomes the route's link costs once it is started. The others keep their inert kinds until their
// components exist.
//
// Threads: built and used on the instance's scheduler (a single-threaded executor or a strand).

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "tarnwick/connector/manual_connector.hpp"
#include "tarnwick/connector/tunnel_sink.hpp"
#include "tarnwick/instance/components.hpp"
#include "tarnwick/peer_center/peer_center.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::instance {

// The connectors' tunnels go to the peer manager's add_client_tunnel; a URL counts as connected while the own
// peer map or the foreign-network client's records an open client connection under exactly its text.
class PeerManagerTunnelSink final : public connector::TunnelSink {
 public:
  explicit PeerManagerTunnelSink(std::weak_ptr<peers::PeerManager> peer_manager)
      : peer_manager_(std::move(peer_manager)) {}
  boost::asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, common::CommonError>>
  add_client_tunnel(tunnel::TunnelPtr tunnel, bool is_directly_connected) override;
  bool has_live_connection_from(const std::string& url_text) override;

 private:
  std::weak_ptr<peers::PeerManager> peer_manager_;
};

// The instance's manual connector interface over the connector area's manager. The reconnect routine runs from
// construction until this object is released.
class ConnectorManagerAdapter final : public ManualConnectorManager {
 public:
  ConnectorManagerAdapter(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                          boost::asio::any_io_executor executor);
  ~ConnectorManagerAdapter() override;

  asio_void add_connector(velmora::net::Url url) override;
  asio_void remove_connector(velmora::net::Url url) override;
  boost::asio::awaitable<std::vector<velmora::net::Url>> list_connectors() override;

  const std::shared_ptr<connector::ManualConnectorManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<PeerManagerTunnelSink> sink_;
  std::shared_ptr<connector::ManualConnectorManager> manager_;
  velmora::async::TaskHandle<void> routine_;  // last: cancelled first
};

// The own network's peer center: init, then its latency map as the route's cost calculator.
class PeerCenterComponent final : public BackgroundComponent {
 public:
  explicit PeerCenterComponent(const PeerManagerPtr& peer_manager);
  std::string_view name() const override { return "peer center"; }
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;

  const std::shared_ptr<peer_center::PeerCenterInstance>& center() const { return center_; }

 private:
  std::shared_ptr<peer_center::PeerCenterInstance> center_;
};

// The peer manager's packet ACL: rules loaded at start and by configuration patches.
class PeerAclFilterComponent final : public AclFilter {
 public:
  explicit PeerAclFilterComponent(const PeerManagerPtr& peer_manager) : peer_manager_(peer_manager) {}
  // Fails only once the peer manager is gone.
  velmora::Result<void, common::Error> reload_rules(std::optional<::acl::Acl> acl) override;

 private:
  std::weak_ptr<peers::PeerManager> peer_manager_;
};

// The components of a full node, for Instance::Options::components.
ComponentsFactory node_components(boost::asio::any_io_executor executor);

}  // namespace tarnwick::instance
