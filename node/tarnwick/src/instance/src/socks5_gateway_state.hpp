#pragma once
// What the SOCKS5 gateway's parts share: its state (kept alive by its tasks and its filter), the user-space
// network, the running port forwards, and the connect that every SOCKS5 session and forwarded connection makes.
// Private to the instance library.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/gateway/ip_reassembler.hpp"
#include "tarnwick/gateway/socks5_entries.hpp"
#include "tarnwick/gateway/socks5_resting_ports.hpp"
#include "tarnwick/gateway/socks5_session.hpp"
#include "tarnwick/gateway/stack_net.hpp"
#include "tarnwick/instance/socks5_gateway.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::instance::socks5_detail {

inline constexpr std::string_view kTarget = "tarnwick::gateway::socks5";

bool is_loopback(const velmora::net::IpAddr& ip);
boost::asio::ip::address_v4 to_asio(const velmora::net::Ipv4Addr& v4);
velmora::net::Ipv4Addr from_asio(const boost::asio::ip::address_v4& v4);
velmora::net::SocketAddr socket_addr_of(const boost::asio::ip::tcp::endpoint& endpoint);
boost::asio::ip::tcp::endpoint endpoint_of(const velmora::net::SocketAddr& address);

// One user-space network: its stack on the node's address, the pump of its output, and the sessions started
// while it stands (they end with it).
struct Socks5Net {
  explicit Socks5Net(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}
  std::shared_ptr<gateway::StackNet> stack;
  velmora::net::Ipv4Inet address;
  velmora::async::ReapedTaskSet tasks;
};

// A running port forward: its accept loop and connections (they end with it), and its protected port.
struct ForwardRun {
  explicit ForwardRun(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}
  ~ForwardRun();
  velmora::async::ReapedTaskSet tasks;
  std::uint16_t protected_port = 0;
};

// One sender of a UDP forward: its datagrams leave from a host port reserved for it, either through the user-space
// path (packets from the node's address and that port, answers taken by the filter) or from the host socket.
struct UdpClient {
  explicit UdpClient(boost::asio::any_io_executor executor) : reserved(executor) {}
  velmora::net::SocketAddr client;
  velmora::net::SocketAddr destination;  // after the own-address rewrite
  boost::asio::ip::udp::socket reserved;  // bound to 0.0.0.0:port, holds the port
  velmora::net::SocketAddr local;          // the node's address and the reserved port (user-space path)
  bool via_stack = false;
  std::optional<gateway::socks5::Socks5Entry> entry;
  std::weak_ptr<boost::asio::ip::udp::socket> forward_socket;  // answers go to the client from it
  std::atomic<std::int64_t> last_active{0};                     // monotonic ticks
  std::uint16_t identification = 0;
  velmora::async::TaskHandle<void> answers;  // host path: the reserved socket's datagrams back to the client
};

// Who asks for a connection: SOCKS5 clients name any destination and are held to the forbidden ones; a port
// forward's destination is the configuration's.
enum class ConnectPurpose { Socks5Client, PortForward };

}  // namespace tarnwick::instance::socks5_detail

namespace tarnwick::instance {

struct Socks5GatewayComponent::State {
  State(global_ctx::GlobalCtxPtr context, const PeerManagerPtr& manager, boost::asio::any_io_executor ex,
        Socks5GatewaySettings config)
      : ctx(std::move(context)),
        peer_manager(manager),
        executor(ex),
        settings(config),
        sessions_without_net(ex),
        tasks(ex) {}

  std::shared_ptr<gateway::StackNet> current_stack() const {
    std::lock_guard lock(net_mutex);
    return net ? net->stack : nullptr;
  }
  std::shared_ptr<socks5_detail::Socks5Net> current_net() const {
    std::lock_guard lock(net_mutex);
    return net;
  }
  void set_net(std::shared_ptr<socks5_detail::Socks5Net> next) {
    std::shared_ptr<socks5_detail::Socks5Net> old;  // dropped after the new one is in place, outside the lock
    std::lock_guard lock(net_mutex);
    old = std::exchange(net, std::move(next));
  }
  // A network is wanted while the SOCKS5 listener or a port forward runs.
  bool has_demand() const {
    if (socks5_enabled.load()) return true;
    std::lock_guard lock(forwards_mutex);
    return !forwards.empty();
  }

  global_ctx::GlobalCtxPtr ctx;
  std::weak_ptr<peers::PeerManager> peer_manager;
  boost::asio::any_io_executor executor;
  Socks5GatewaySettings settings;
  std::shared_ptr<gateway::socks5::EntryTable> entries = std::make_shared<gateway::socks5::EntryTable>();
  // A stack keeps a connection in TIME_WAIT for two minutes after its end; the half minute more covers the far
  // stack's last packets, which come after the port is let go of here.
  std::shared_ptr<gateway::socks5::RestingPorts> resting_ports =
      std::make_shared<gateway::socks5::RestingPorts>(std::chrono::seconds(150));
  std::atomic<bool> socks5_enabled{false};
  std::atomic<std::size_t> sessions{0};
  std::optional<velmora::net::SocketAddr> listen_address;
  std::uint16_t protected_port = 0;
  velmora::async::Notifier net_update;
  velmora::async::BlockingPool resolver_pool{2, 8};
  mutable std::mutex net_mutex;  // guards net
  std::shared_ptr<socks5_detail::Socks5Net> net;
  mutable std::mutex forwards_mutex;  // guards forwards
  std::vector<std::pair<config::PortForwardConfig, std::shared_ptr<socks5_detail::ForwardRun>>> forwards;
  mutable std::mutex udp_mutex;  // guards udp_clients and udp_sweep
  std::map<std::pair<velmora::net::SocketAddr, velmora::net::SocketAddr>, std::shared_ptr<socks5_detail::UdpClient>>
      udp_clients;  // by (client, destination)
  velmora::async::TaskHandle<void> udp_sweep;
  gateway::IpReassembler udp_fragments;  // pieces of answers to UDP clients
  std::atomic<std::uint64_t> udp_cut_dropped{0};  // datagrams longer than a forward relays
  bool attached = false;
  velmora::async::ReapedTaskSet sessions_without_net;
  velmora::async::ReapedTaskSet tasks;
};

namespace socks5_detail {

using StatePtr = std::shared_ptr<Socks5GatewayComponent::State>;

// To `destination` for a client at `client`, through `stack` (the network's when the connection was accepted)
// when the peers own the destination, else through the host. With VELMORA_PARENT_PID set, the product's virtual
// destination (10.253.27.1) is first waited for until its owner is connected directly; the failures name why.
boost::asio::awaitable<gateway::socks5::SocksResult<gateway::socks5::DestinationPtr>> connect_destination(
    StatePtr state, velmora::net::SocketAddr destination, velmora::net::SocketAddr client,
    std::shared_ptr<gateway::StackNet> stack, ConnectPurpose purpose,
    boost::asio::ip::tcp::socket* first_bytes_from = nullptr);

// Starts a TCP forward and records it (the caller checked it is not running).
velmora::Result<void, common::Error> start_tcp_forward(const StatePtr& state, const config::PortForwardConfig& forward);

// Starts a UDP forward and records it (the caller checked it is not running).
velmora::Result<void, common::Error> start_udp_forward(const StatePtr& state, const config::PortForwardConfig& forward);
// A peer's UDP answer (or the datagram its pieces made) for a client of a UDP forward: sent on to the client.
// False when it is no client's.
bool take_udp_answer(Socks5GatewayComponent::State& state, std::uint32_t from_peer, std::span<const std::uint8_t> ip);

// The reason word of a forwarded connect's failure, from its error's debug text.
std::string_view forward_failure_phase(std::string_view error_debug);
// "VL_FORWARD_V1 phase=... elapsed_ms=..." (elapsed capped at 20000, 0 when negative).
std::string forward_progress_line(std::string_view phase, std::chrono::milliseconds elapsed);

}  // namespace socks5_detail
}  // namespace tarnwick::instance
