#pragma once
// The instance's SOCKS5 server: local clients reach the virtual network (or this host) through it. Connections to
// destinations the peers own leave from a user-space stack on the node's virtual address; the peers' answers are
// taken out of the receive pipeline by the gateway's filter and fed to that stack.
//
// The stack exists while there is demand (the SOCKS5 listener runs) and the node has a virtual IPv4 address; a
// change of that address drops every flow and builds the stack anew (its sessions end with it).
//
// Forbidden destinations, answered "connection not allowed": this node's own listeners and protected ports (the
// SOCKS5 port among them, while it runs) at any of its addresses, and loopback for clients that are not on loopback.
//
// Threads: built and used on the instance's scheduler; the filter may run on the peer manager's receive task.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "tarnwick/gateway/socks5_entries.hpp"
#include "tarnwick/gateway/stack_net.hpp"
#include "tarnwick/instance/components.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::instance {

struct Socks5GatewaySettings {
  std::size_t max_sessions = 1024;  // beyond it, new clients are closed at once
  std::size_t max_forward_connections = 1024;  // per TCP forward; beyond it, new connections are closed at once
  std::size_t max_udp_clients = 1024;  // per UDP forward; datagrams of further senders are dropped
  velmora::async::Duration handshake_limit = std::chrono::seconds(30);
  velmora::async::Duration connect_limit = std::chrono::seconds(10);
  velmora::async::Duration net_check_interval = std::chrono::seconds(120);
};

class Socks5GatewayComponent final : public Socks5Gateway {
 public:
  Socks5GatewayComponent(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                         boost::asio::any_io_executor executor, Socks5GatewaySettings settings = {});
  // Ends the listener, the network and every session.
  ~Socks5GatewayComponent() override;

  asio_void start_portal(velmora::net::SocketAddr listen) override;
  asio_void reload_port_forwards(std::vector<config::PortForwardConfig> forwards) override;
  asio_void attach(PeerManagerPtr peer_manager) override;

  // The listener's address once it runs.
  std::optional<velmora::net::SocketAddr> listen_address() const;
  const gateway::socks5::EntryTable& entries() const;
  // The stack of the current network, if one is built.
  std::shared_ptr<gateway::StackNet> current_stack() const;

  // What the gateway's tasks and its filter share; they keep it alive until they end.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::instance
