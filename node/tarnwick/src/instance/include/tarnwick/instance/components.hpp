#pragma once
// The components a network instance holds beside its peer manager, each behind an interface of its own family:
// the VPN portal, the SOCKS5 and port-forward gateway, the manual and direct connector managers, the UDP and TCP
// hole punchers, the IP proxy, the peer center and the ACL filter. This build carries inert kinds of all of them
// (the VPN portal's null kind is the portal this system has): an inert kind takes every call, and where the
// configuration asks it for work it cannot do it fails with "{component} is not available in this build". The
// issues that build the real components replace the inert kinds through InstanceComponents.
//
// Threads: every operation may run from any task of the instance's scheduler.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/config_records.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::peers {
class PeerManager;
}

namespace tarnwick::instance {

using asio_void = boost::asio::awaitable<velmora::Result<void, common::Error>>;
using PeerManagerPtr = std::shared_ptr<peers::PeerManager>;

// "{component} is not available in this build"
common::Error not_available_in_this_build(std::string_view component);

class VpnPortal {
 public:
  virtual ~VpnPortal() = default;
  virtual asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) = 0;
  virtual boost::asio::awaitable<std::string> client_config(PeerManagerPtr peer_manager) = 0;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> list_clients() = 0;
};

// The portal of this system: starts without doing anything, no client configuration, no clients.
class NullVpnPortal final : public VpnPortal {
 public:
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;
  boost::asio::awaitable<std::string> client_config(PeerManagerPtr peer_manager) override;
  std::string name() const override { return "null"; }
  boost::asio::awaitable<std::vector<std::string>> list_clients() override;
};

// The SOCKS5 portal and the port forwards.
class Socks5Gateway {
 public:
  virtual ~Socks5Gateway() = default;
  // The SOCKS5 portal at `listen` (an IP literal and a port).
  virtual asio_void start_portal(velmora::net::SocketAddr listen) = 0;
  // Brings the running forwards in line with `forwards`.
  virtual asio_void reload_port_forwards(std::vector<config::PortForwardConfig> forwards) = 0;
  // Joins the gateway to the peer manager's packet path and starts its user-space network.
  virtual asio_void attach(PeerManagerPtr peer_manager) = 0;
};

class InertSocks5Gateway final : public Socks5Gateway {
 public:
  asio_void start_portal(velmora::net::SocketAddr listen) override;
  asio_void reload_port_forwards(std::vector<config::PortForwardConfig> forwards) override;
  asio_void attach(PeerManagerPtr peer_manager) override;
};

// The configured peers this node keeps dialing.
class ManualConnectorManager {
 public:
  virtual ~ManualConnectorManager() = default;
  virtual asio_void add_connector(velmora::net::Url url) = 0;
  // Marks the URL for removal; NotFound when the listing (which applies the removals still pending) shows no
  // connector with exactly that URL text.
  virtual asio_void remove_connector(velmora::net::Url url) = 0;
  virtual boost::asio::awaitable<std::vector<velmora::net::Url>> list_connectors() = 0;
};

class InertManualConnectorManager final : public ManualConnectorManager {
 public:
  asio_void add_connector(velmora::net::Url url) override;
  asio_void remove_connector(velmora::net::Url url) override;
  boost::asio::awaitable<std::vector<velmora::net::Url>> list_connectors() override;
};

// A component that only has to be brought into service (direct connector manager, hole punchers, peer center):
// the inert kinds start and do nothing.
class BackgroundComponent {
 public:
  virtual ~BackgroundComponent() = default;
  virtual std::string_view name() const = 0;
  virtual asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) = 0;
};

class InertBackgroundComponent final : public BackgroundComponent {
 public:
  explicit InertBackgroundComponent(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;

 private:
  std::string name_;
};

// The subnet gateway for the configured proxied networks.
class IpProxy {
 public:
  virtual ~IpProxy() = default;
  virtual asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) = 0;
};

// Fails to start while the configuration lists proxied networks.
class InertIpProxy final : public IpProxy {
 public:
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;
};

// The packet filter's rules.
class AclFilter {
 public:
  virtual ~AclFilter() = default;
  // None switches the filter off.
  virtual velmora::Result<void, common::Error> reload_rules(std::optional<::acl::Acl> acl) = 0;
};

// Takes "no rules" and refuses any rule set.
class InertAclFilter final : public AclFilter {
 public:
  velmora::Result<void, common::Error> reload_rules(std::optional<::acl::Acl> acl) override;
};

// What an instance is built with; every member defaults to its inert kind.
struct InstanceComponents {
  std::shared_ptr<VpnPortal> vpn_portal = std::make_shared<NullVpnPortal>();
  std::shared_ptr<Socks5Gateway> socks5 = std::make_shared<InertSocks5Gateway>();
  std::shared_ptr<ManualConnectorManager> manual_connector = std::make_shared<InertManualConnectorManager>();
  std::shared_ptr<BackgroundComponent> direct_connector =
      std::make_shared<InertBackgroundComponent>("direct connector manager");
  std::shared_ptr<BackgroundComponent> udp_hole_punch = std::make_shared<InertBackgroundComponent>("UDP hole punching");
  std::shared_ptr<BackgroundComponent> tcp_hole_punch = std::make_shared<InertBackgroundComponent>("TCP hole punching");
  std::shared_ptr<BackgroundComponent> peer_center = std::make_shared<InertBackgroundComponent>("peer center");
  std::shared_ptr<IpProxy> ip_proxy = std::make_shared<InertIpProxy>();
  std::shared_ptr<AclFilter> acl_filter = std::make_shared<InertAclFilter>();
};

// Builds the components of one instance once its peer manager exists.
using ComponentsFactory =
    std::function<InstanceComponents(const global_ctx::GlobalCtxPtr& ctx, const PeerManagerPtr& peer_manager)>;

}  // namespace tarnwick::instance
