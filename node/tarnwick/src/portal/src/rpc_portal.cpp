/*
 * Builds the management portal and runs its server. Starting chooses an address, creates the
 * portal around a TCP listener and registers the API services, but listening begins when the
 * caller awaits serve(). The portal's guard keeps the port registered as protected from
 * construction until the portal is destroyed.
 */
#include "tarnwick/portal/rpc_portal.hpp"

#include <algorithm>
#include <thread>

#include "tarnwick/global_ctx/protected_port.hpp"
#include "tarnwick/portal/api_services.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::portal {
namespace {

struct ListenError {
  std::string text;
  std::string message() const { return text; }
};

struct UrlError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace

ProtectedPortGuard::ProtectedPortGuard(std::uint16_t port) : port_(port) { global_ctx::register_protected_port(port); }
ProtectedPortGuard::~ProtectedPortGuard() { global_ctx::release_protected_port(port_); }

// listener_ is a borrowed pointer to the object server_ takes over. It has to be initialized
// before server_, because the move leaves the unique_ptr empty.
RpcPortal::RpcPortal(std::unique_ptr<tunnel::TunnelListener> listener, std::uint16_t port, Whitelist whitelist,
                     boost::asio::any_io_executor executor)
    : guard_(port),
      listener_(listener.get()),
      hook_(std::make_shared<PortalWhitelistHook>(std::move(whitelist))),
      server_(std::move(listener), std::chrono::milliseconds(kPortalReceiveTimeout), hook_, std::move(executor)) {
  server_.set_max_clients(kPortalMaxClients);
  server_.set_session_threads(portal_session_threads());
}

std::size_t portal_session_threads() {
  // The standard lets hardware_concurrency() return 0 when the number is unknown; the clamp turns
  // that into one thread.
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kPortalMaxSessionThreads);
}

boost::asio::awaitable<velmora::Result<void, common::Error>> RpcPortal::serve() {
  auto served = co_await server_.serve();
  if (!served) {
    co_return velmora::err(common::Error::wrap(ListenError{tunnel::display(served.error())}, "failed to listen"));
  }
  co_return velmora::Result<void, common::Error>{};
}

// Asks the listener instead of the configured address, so a portal started on port 0 reports the
// port the system picked once it listens.
std::string RpcPortal::local_url() const { return listener_->local_url().to_string(); }

velmora::Result<std::unique_ptr<RpcPortal>, common::Error> start_rpc_portal(
    const std::optional<std::string>& rpc_portal, const std::optional<Whitelist>& whitelist,
    std::shared_ptr<instance_manager::NetworkInstanceManager> manager, boost::asio::any_io_executor executor) {
  VELMORA_TRY(auto address, choose_portal_address(rpc_portal));
  const std::string url_text = "tcp://" + velmora::net::to_string(address);
  auto url = tunnel::Url::parse(url_text);
  if (!url) return velmora::err(common::Error::wrap(UrlError{url.error()}, "failed to parse rpc portal address"));
  auto portal = std::make_unique<RpcPortal>(std::make_unique<tunnel::TcpTunnelListener>(std::move(url).value()),
                                            address.port, whitelist.value_or(default_whitelist()), executor);
  // The services have to be in the registry before serving starts, since a connection takes those
  // registered when it was accepted.
  register_api_services(manager, portal->registry(), executor);
  return portal;
}

}  // namespace tarnwick::portal
