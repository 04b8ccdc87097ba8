#pragma once
// The management portal: one stand-alone RPC server on one TCP address, serving the management services to the
// clients of its whitelist, with its port kept in the process's protected-port table while it lives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "tarnwick/common/error.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/portal/portal_address.hpp"
#include "tarnwick/portal/portal_whitelist.hpp"
#include "tarnwick/rpc/standalone.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::portal {

// One registration of a port in the protected-port table, released when the guard goes.
class ProtectedPortGuard {
 public:
  explicit ProtectedPortGuard(std::uint16_t port);
  ~ProtectedPortGuard();
  ProtectedPortGuard(const ProtectedPortGuard&) = delete;
  ProtectedPortGuard& operator=(const ProtectedPortGuard&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

class RpcPortal {
 public:
  RpcPortal(std::unique_ptr<tunnel::TunnelListener> listener, std::uint16_t port, Whitelist whitelist,
            boost::asio::any_io_executor executor);
  // Listens ("failed to listen", the listener's error as cause) and starts accepting clients.
  boost::asio::awaitable<velmora::Result<void, common::Error>> serve();
  rpc::ServiceRegistry& registry() { return server_.registry(); }
  // The listening address once serve() succeeded (the system's port when 0 was asked for).
  std::string local_url() const;
  const Whitelist& whitelist() const { return hook_->whitelist(); }

 private:
  ProtectedPortGuard guard_;
  tunnel::TunnelListener* listener_;  // owned by the server once it serves
  std::shared_ptr<PortalWhitelistHook> hook_;
  rpc::StandaloneRpcServer server_;
};

inline constexpr std::chrono::seconds kPortalReceiveTimeout{60};
// Clients served at once; more wait in the kernel's accept queue until one ends.
inline constexpr std::size_t kPortalMaxClients = 64;
// At most this many threads serve the clients' connections (one per core below it); the services themselves run
// on the node's scheduler, as one client's calls did.
inline constexpr std::size_t kPortalMaxSessionThreads = 8;
std::size_t portal_session_threads();

// Chooses the address, registers the management services, protects the port and assembles the portal; serving
// is the caller's next step.
velmora::Result<std::unique_ptr<RpcPortal>, common::Error> start_rpc_portal(
    const std::optional<std::string>& rpc_portal, const std::optional<Whitelist>& whitelist,
    std::shared_ptr<instance_manager::NetworkInstanceManager> manager, boost::asio::any_io_executor executor);

}  // namespace tarnwick::portal
