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
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "tarnwick/gateway/socks5_entries.hpp"
#include "tarnwick/gateway/socks5_session.hpp"
#include "tarnwick/gateway/stack_net.hpp"
#include "tarnwick/instance/components.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::instance {

struct Socks5GatewaySettings {
  std::size_t max_sessions = 1024;  // beyond it, new clients are closed at once
  velmora::async::Duration handshake_limit = std::chrono::seconds(30);
  velmora::async::Duration connect_limit = std::chrono::seconds(10);
  velmora::async::Duration net_check_interval = std::chrono::seconds(120);
};

class Socks5GatewayComponent final : public Socks5Gateway,
                                     public std::enable_shared_from_this<Socks5GatewayComponent> {
 public:
  Socks5GatewayComponent(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                         boost::asio::any_io_executor executor, Socks5GatewaySettings settings = {});
  ~Socks5GatewayComponent() override;

  asio_void start_portal(velmora::net::SocketAddr listen) override;
  asio_void reload_port_forwards(std::vector<config::PortForwardConfig> forwards) override;
  asio_void attach(PeerManagerPtr peer_manager) override;

  // The listener's address once it runs.
  std::optional<velmora::net::SocketAddr> listen_address() const { return listen_address_; }
  const gateway::socks5::EntryTable& entries() const { return *entries_; }
  // The stack of the current network, if one is built.
  std::shared_ptr<gateway::StackNet> current_stack() const;

  // Takes a peer's packet that answers a recorded flow (into the stack); false hands it on.
  bool take_from_peer(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t> ip);

 private:
  struct Net;
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  boost::asio::awaitable<void> net_task();
  boost::asio::awaitable<void> serve_client(boost::asio::ip::tcp::socket client,
                                            std::shared_ptr<gateway::StackNet> stack);
  boost::asio::awaitable<gateway::socks5::SocksResult<gateway::socks5::DestinationPtr>> connect(
      velmora::net::SocketAddr destination, const velmora::net::SocketAddr& client,
      std::shared_ptr<gateway::StackNet> stack);
  bool has_demand() const { return socks5_enabled_.load(); }
  void set_net(std::shared_ptr<Net> net);

  global_ctx::GlobalCtxPtr ctx_;
  std::weak_ptr<peers::PeerManager> peer_manager_;
  boost::asio::any_io_executor executor_;
  Socks5GatewaySettings settings_;
  std::shared_ptr<gateway::socks5::EntryTable> entries_ = std::make_shared<gateway::socks5::EntryTable>();
  std::atomic<bool> socks5_enabled_{false};
  std::atomic<std::size_t> sessions_{0};
  std::optional<velmora::net::SocketAddr> listen_address_;
  std::uint16_t protected_port_ = 0;
  velmora::async::Notifier net_update_;
  velmora::async::BlockingPool resolver_pool_{2, 8};
  mutable std::mutex net_mutex_;  // guards net_
  std::shared_ptr<Net> net_;
  bool attached_ = false;
  velmora::async::ReapedTaskSet sessions_without_net_;
  velmora::async::ReapedTaskSet tasks_;  // last: its tasks end before the rest goes
};

}  // namespace tarnwick::instance
