// The connect of SOCKS5 sessions and forwarded connections: the path (the user-space stack for destinations the
// peers own, else the host), the forbidden destinations of SOCKS5 clients, and the wait for a direct path to the
// product's virtual destination.
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "socks5_gateway_state.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

namespace tarnwick::instance::socks5_detail {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace socks5 = gateway::socks5;
using socks5::ReplyCode;
using socks5::SocksError;

bool is_loopback(const velmora::net::IpAddr& ip) {
  if (ip.is_v4()) return ip.v4().octets[0] == 127;
  velmora::net::Ipv6Addr one;
  one.octets[15] = 1;
  if (ip.v6() == one) return true;
  if (auto mapped = ip.v6().to_ipv4_mapped()) return mapped->octets[0] == 127;
  return false;
}

asio::ip::address_v4 to_asio(const velmora::net::Ipv4Addr& v4) { return asio::ip::address_v4(v4.octets); }
velmora::net::Ipv4Addr from_asio(const asio::ip::address_v4& v4) { return velmora::net::Ipv4Addr{v4.to_bytes()}; }

velmora::net::SocketAddr socket_addr_of(const tcp::endpoint& endpoint) {
  return velmora::net::SocketAddr::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()))
      .value_or(velmora::net::SocketAddr{});
}

tcp::endpoint endpoint_of(const velmora::net::SocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

namespace {

const velmora::net::Ipv4Addr kVirtualDestination{{10, 253, 27, 1}};

// A port of the host held for a flow of the stack: bound, never listening (so it takes nobody's handshakes), so
// that no other socket of this host gets the same port while the flow lives. A flow's port rests once let go of.
struct PortReservation {
  int fd = -1;
  std::uint16_t port = 0;
  std::shared_ptr<socks5::RestingPorts> resting;  // set once a flow uses the port
  global_ctx::GlobalCtxPtr ctx;                  // its clock
  ~PortReservation() {
    if (fd >= 0) ::close(fd);
    if (resting && ctx) resting->released(port, ctx->clock().now());
  }
};
velmora::Result<std::shared_ptr<PortReservation>, std::string> reserve_any_port() {
  auto held = std::make_shared<PortReservation>();
  held->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (held->fd < 0) return velmora::err(std::string(std::strerror(errno)));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(held->fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return velmora::err(std::string(std::strerror(errno)));
  }
  socklen_t length = sizeof any;
  if (::getsockname(held->fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
    return velmora::err(std::string(std::strerror(errno)));
  }
  held->port = ntohs(any.sin_port);
  return held;
}

// Beyond this many resting ports in a row (a host short of ports), the last one is taken all the same.
constexpr int kMostRestingSkipped = 64;
velmora::log::LogThrottle g_resting_taken_log{std::chrono::seconds(10)};

// A port for a new flow that no stack may still hold a connection of: resting ports are kept bound while the next
// is asked for, so the host hands out another each time.
velmora::Result<std::shared_ptr<PortReservation>, std::string> reserve_port(const Socks5GatewayComponent::State& s) {
  std::vector<std::shared_ptr<PortReservation>> skipped;
  for (;;) {
    auto held = reserve_any_port();
    if (!held) return held;
    const auto now = s.ctx->clock().now();
    const bool rests = s.resting_ports->resting((*held)->port, now);
    if (rests && skipped.size() < kMostRestingSkipped) {
      skipped.push_back(std::move(held).value());
      continue;
    }
    if (rests) {
      if (auto count = velmora::log::throttle_tick(g_resting_taken_log, now)) {
        VELMORA_LOG_WARN(kTarget, "took host port {} while it rests: {} resting ports in a row (x{})", (*held)->port,
                         skipped.size(), *count);
      }
    }
    (*held)->resting = s.resting_ports;
    (*held)->ctx = s.ctx;
    return held;
  }
}

// The stack's connection and its row in the flows table, which leaves with it.
class RecordedStackDestination final : public socks5::DestinationStream {
 public:
  RecordedStackDestination(socks5::DestinationPtr inner, std::shared_ptr<socks5::EntryTable> table,
                           socks5::Socks5Entry entry)
      : inner_(std::move(inner)), table_(std::move(table)), entry_(std::move(entry)) {}
  ~RecordedStackDestination() override {
    inner_.reset();
    VELMORA_LOG_DEBUG(kTarget, "drop stack connector entry {}", socks5::entry_debug(entry_));
    table_->remove(entry_);
  }
  asio::awaitable<velmora::Result<std::size_t, std::string>> read_some(std::span<std::uint8_t> into) override {
    return inner_->read_some(into);
  }
  asio::awaitable<velmora::Result<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    return inner_->write_all(bytes);
  }
  asio::awaitable<velmora::Result<void, std::string>> shutdown_send() override { return inner_->shutdown_send(); }

 private:
  socks5::DestinationPtr inner_;
  std::shared_ptr<socks5::EntryTable> table_;
  socks5::Socks5Entry entry_;
};

// Failures of the stack path and of the virtual-destination wait: SOCKS5 clients are told a time-out as such and
// anything else as a general failure; the text carries the reason a forward's progress line names.
SocksError stack_failure(std::string text, bool timed_out = false) {
  return SocksError::reply_error(timed_out ? ReplyCode::ConnectionTimeout : ReplyCode::GeneralFailure,
                                 std::move(text));
}

// Whether the route reaches the virtual destination's owner over a direct connection; else the reason word.
asio::awaitable<std::optional<std::string>> direct_path_missing(peers::PeerManager& manager, bool has_stack,
                                                               const velmora::net::Ipv4Addr& destination) {
  auto looking_up = manager.get_msg_dst_peer_ipv4(to_asio(destination));
  auto [peers, exit_node] = co_await std::move(looking_up);
  if (!has_stack) co_return std::string("stack_not_ready");
  if (exit_node || peers.size() != 1) co_return std::string("target_route_missing");
  if (!manager.has_directly_connected_conn(peers.front())) co_return std::string("target_direct_missing");
  co_return std::nullopt;
}

// Bytes of a forwarded client taken before the handshake ends: one segment of the stack's size before it knows
// the peer's (the rest follows through the relay).
constexpr std::size_t kFirstBytesMost = 536;

// The stack's connection; what the client has sent by the time the SYN is queued goes into the connection at once,
// so that it leaves with the handshake's last ACK instead of after it (one packet and one turn less each way).
asio::awaitable<gateway::StackResult<gateway::StackTcpStream>> open_stack_connection(
    std::shared_ptr<gateway::StackNet> stack, asio::ip::address_v4 destination, std::uint16_t port,
    std::uint16_t local_port, tcp::socket* first_bytes_from) {
  auto opening = stack->tcp_open(destination, port, local_port);
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened;
  gateway::StackTcpStream stream = std::move(opened).value();
  boost::system::error_code error;
  const std::size_t ready = first_bytes_from != nullptr ? first_bytes_from->available(error) : 0;
  if (!error && ready > 0) {
    std::array<std::uint8_t, kFirstBytesMost> first{};
    const std::size_t taken =
        first_bytes_from->read_some(asio::buffer(first.data(), std::min(ready, first.size())), error);
    if (error) co_return velmora::err(gateway::StackError{gateway::StackErrc::reset, "client: " + error.message()});
    auto writing = stream.write_all(std::span<const std::uint8_t>(first.data(), taken));
    auto written = co_await std::move(writing);
    if (!written) co_return velmora::err(std::move(written).error());
  }
  auto waiting = stream.established();
  auto done = co_await std::move(waiting);
  if (!done) co_return velmora::err(std::move(done).error());
  co_return stream;
}

}  // namespace

asio::awaitable<socks5::SocksResult<socks5::DestinationPtr>> connect_destination(
    StatePtr state, velmora::net::SocketAddr destination, velmora::net::SocketAddr client,
    std::shared_ptr<gateway::StackNet> stack, ConnectPurpose purpose, tcp::socket* first_bytes_from) {
  auto& s = *state;
  auto manager = s.peer_manager.lock();
  if (!manager) {
    VELMORA_LOG_ERROR(kTarget, "peer manager is dropped");
    co_return velmora::err(SocksError::other("peer manager is dropped"));
  }
  const velmora::net::SocketAddr asked = destination;
  // The node's own address is this host: its loopback.
  if (stack && destination.is_v4() && from_asio(stack->address()) == destination.ip.v4()) {
    destination = velmora::net::SocketAddr{velmora::net::Ipv4Addr{{127, 0, 0, 1}}, destination.port, 0};
  }
  if (purpose == ConnectPurpose::Socks5Client) {
    if (s.ctx->should_deny_proxy(asked, false) || s.ctx->should_deny_proxy(destination, false)) {
      VELMORA_LOG_WARN(kTarget, "socks5 client {} refused: {} is this node's own service",
                       velmora::net::to_string(client), velmora::net::to_string(asked));
      co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionNotAllowed, "own service"));
    }
    if (is_loopback(destination.ip) && !is_loopback(client.ip)) {
      VELMORA_LOG_WARN(kTarget, "socks5 client {} refused: only clients on loopback reach loopback ({})",
                       velmora::net::to_string(client), velmora::net::to_string(asked));
      co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionNotAllowed, "loopback"));
    }
  }

  auto& clock = s.ctx->clock();
  const auto start = clock.now();
  const auto limit = s.settings.connect_limit;
  const bool virtual_mode = std::getenv("VELMORA_PARENT_PID") != nullptr && destination.is_v4() &&
                            destination.ip.v4() == kVirtualDestination;
  if (virtual_mode) {
    for (;;) {
      stack = s.current_stack();
      auto checking = direct_path_missing(*manager, stack != nullptr, kVirtualDestination);
      auto missing = co_await std::move(checking);
      if (!missing) break;
      if (clock.now() >= start + limit) {
        co_return velmora::err(stack_failure("Velmora virtual direct path not ready: " + *missing));
      }
      auto pause = clock.sleep_for(std::chrono::milliseconds(40));
      co_await std::move(pause);
    }
  }

  std::vector<std::uint32_t> peers;
  if (stack && destination.is_v4() && !is_loopback(destination.ip)) {
    auto looking_up = manager->get_msg_dst_peer_ipv4(to_asio(destination.ip.v4()));
    auto found = co_await std::move(looking_up);
    peers = std::move(found.first);
  }
  manager.reset();
  if (peers.empty()) {
    if (virtual_mode) co_return velmora::err(stack_failure("Velmora virtual direct path changed"));
    auto connecting = socks5::connect_host(destination, clock, limit);
    co_return co_await std::move(connecting);
  }

  // Through the stack: the flow is recorded before its first packet leaves, so the answer finds it.
  auto reserved = reserve_port(s);
  if (!reserved) co_return velmora::err(SocksError::io("reserve a local port: " + reserved.error()));
  const std::uint16_t local_port = (*reserved)->port;
  socks5::Socks5Entry entry{velmora::net::SocketAddr{from_asio(stack->address()), local_port, 0}, destination,
                            socks5::EntryType::Tcp};
  s.entries->insert(entry, socks5::EntryValue{peers, std::move(reserved).value()});
  auto budget = limit;
  if (virtual_mode) {
    const auto spent = clock.now() - start;
    budget = spent >= limit ? velmora::async::Duration::zero() : limit - spent;
  }
  auto connecting =
      open_stack_connection(stack, to_asio(destination.ip.v4()), destination.port, local_port, first_bytes_from);
  auto bounded = velmora::async::timeout(clock, budget, std::move(connecting));
  auto connected = co_await std::move(bounded);
  if (!connected) {
    s.entries->remove(entry);
    co_return velmora::err(stack_failure(
        virtual_mode ? "Velmora virtual destination connect timeout" : "connect to remote timeout", true));
  }
  if (!*connected) {
    s.entries->remove(entry);
    co_return velmora::err(stack_failure(connected->error().message));
  }
  auto inner = socks5::stack_destination(std::move(*connected).value());
  socks5::DestinationPtr recorded =
      std::make_unique<RecordedStackDestination>(std::move(inner), s.entries, std::move(entry));
  co_return recorded;
}

}  // namespace tarnwick::instance::socks5_detail
