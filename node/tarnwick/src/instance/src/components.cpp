#include "tarnwick/instance/components.hpp"

#include "tarnwick/common/error_enums.hpp"

namespace tarnwick::instance {

common::Error not_available_in_this_build(std::string_view component) {
  return common::Error::from_text(std::string(component) + " is not available in this build");
}

asio_void NullVpnPortal::start(global_ctx::GlobalCtxPtr, PeerManagerPtr) { co_return velmora::Result<void, common::Error>{}; }
boost::asio::awaitable<std::string> NullVpnPortal::client_config(PeerManagerPtr) { co_return std::string(); }
boost::asio::awaitable<std::vector<std::string>> NullVpnPortal::list_clients() { co_return std::vector<std::string>{}; }

asio_void InertSocks5Gateway::start_portal(velmora::net::SocketAddr) {
  co_return velmora::err(not_available_in_this_build("SOCKS5 portal"));
}
asio_void InertSocks5Gateway::reload_port_forwards(std::vector<config::PortForwardConfig> forwards) {
  if (!forwards.empty()) co_return velmora::err(not_available_in_this_build("port forwarding"));
  co_return velmora::Result<void, common::Error>{};
}
asio_void InertSocks5Gateway::attach(PeerManagerPtr) { co_return velmora::Result<void, common::Error>{}; }

asio_void InertManualConnectorManager::add_connector(velmora::net::Url) {
  co_return velmora::err(not_available_in_this_build("manual connector"));
}
asio_void InertManualConnectorManager::remove_connector(velmora::net::Url) {
  co_return velmora::err(common::Error::from_source(common::CommonError(common::CommonError::NotFound{})));
}
boost::asio::awaitable<std::vector<velmora::net::Url>> InertManualConnectorManager::list_connectors() {
  co_return std::vector<velmora::net::Url>{};
}

asio_void InertBackgroundComponent::start(global_ctx::GlobalCtxPtr, PeerManagerPtr) {
  co_return velmora::Result<void, common::Error>{};
}

asio_void InertIpProxy::start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr) {
  if (!ctx->config().get_proxy_cidrs().empty()) co_return velmora::err(not_available_in_this_build("IP proxy"));
  co_return velmora::Result<void, common::Error>{};
}

velmora::Result<void, common::Error> InertAclFilter::reload_rules(std::optional<::acl::Acl> acl) {
  if (acl) return velmora::err(not_available_in_this_build("ACL filter"));
  return {};
}

}  // namespace tarnwick::instance
