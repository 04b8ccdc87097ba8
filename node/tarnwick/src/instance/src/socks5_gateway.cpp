#include "tarnwick/instance/socks5_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "tarnwick/global_ctx/protected_port.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_manager_filters.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace socks5 = gateway::socks5;
using socks5::ReplyCode;
using socks5::SocksError;
using VoidResult = velmora::Result<void, common::Error>;

namespace {

constexpr std::string_view kTarget = "tarnwick::gateway::socks5";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIpv4HeaderSize = 20;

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

// A port of the host held for a flow of the stack: bound, never listening (so it takes nobody's handshakes), so
// that no other socket of this host gets the same port while the flow lives.
struct PortReservation {
  int fd = -1;
  std::uint16_t port = 0;
  ~PortReservation() {
    if (fd >= 0) ::close(fd);
  }
};
velmora::Result<std::shared_ptr<PortReservation>, std::string> reserve_port() {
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

class Socks5PeerFilter final : public peers::PeerPacketFilter {
 public:
  explicit Socks5PeerFilter(std::shared_ptr<Socks5GatewayComponent> gateway) : gateway_(std::move(gateway)) {}
  asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    if (take(packet)) co_return std::nullopt;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
  peers::FilterStep try_process_now(tunnel::ZCPacket packet) override {
    peers::FilterStep step;
    if (!take(packet)) step.left = std::move(packet);
    return step;
  }

 private:
  bool take(tunnel::ZCPacket& packet) {
    const std::uint8_t* header = packet.mut_peer_manager_header();
    if (header == nullptr) return false;
    return gateway_->take_from_peer(tunnel::PeerManagerHeader::decode(header), packet.payload());
  }
  std::shared_ptr<Socks5GatewayComponent> gateway_;
};

// The stack's packets to the peers. Ends with the stack's output or with the peer manager.
asio::awaitable<void> stack_to_peers(velmora::async::Receiver<std::vector<std::uint8_t>> packets,
                                     std::weak_ptr<gateway::StackNet> weak_stack,
                                     std::weak_ptr<peers::PeerManager> weak_manager) {
  for (;;) {
    auto receiving = packets.recv();
    auto item = co_await std::move(receiving);
    if (!item) {
      VELMORA_LOG_WARN(kTarget, "socks5 stack stream exited");
      co_return;
    }
    const std::vector<std::uint8_t>& bytes = item.value();
    if (bytes.size() < kIpv4HeaderSize) {
      VELMORA_LOG_ERROR(kTarget, "socks5 stack stream gave a packet that is not IPv4 ({} bytes)", bytes.size());
      continue;
    }
    auto packet = tunnel::ZCPacket::new_nic(bytes.size());
    std::memcpy(packet.payload().data(), bytes.data(), bytes.size());
    asio::ip::address_v4::bytes_type destination{};
    std::memcpy(destination.data(), bytes.data() + 16, destination.size());
    if (auto stack = weak_stack.lock()) stack->recycle(std::move(item).value());
    auto manager = weak_manager.lock();
    if (!manager) {
      VELMORA_LOG_WARN(kTarget, "peer manager is gone, socks5 stack sender exits");
      co_return;
    }
    auto sending = manager->send_msg_by_ip(std::move(packet), asio::ip::address(asio::ip::address_v4(destination)));
    auto sent = co_await std::move(sending);
    if (!sent) VELMORA_LOG_ERROR(kTarget, "send to peer failed in socks5 stack sender: {}", sent.error().message());
  }
}

}  // namespace

// One user-space network: its stack on the node's address, the pump of its output, and the sessions started
// while it stands (they end with it).
struct Socks5GatewayComponent::Net {
  explicit Net(asio::any_io_executor executor) : tasks(std::move(executor)) {}
  std::shared_ptr<gateway::StackNet> stack;
  velmora::net::Ipv4Inet address;
  velmora::async::ReapedTaskSet tasks;
};

Socks5GatewayComponent::Socks5GatewayComponent(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                                               asio::any_io_executor executor, Socks5GatewaySettings settings)
    : ctx_(std::move(ctx)),
      peer_manager_(peer_manager),
      executor_(executor),
      settings_(settings),
      sessions_without_net_(executor),
      tasks_(executor) {}

Socks5GatewayComponent::~Socks5GatewayComponent() {
  tasks_.cancel_all();
  if (protected_port_ != 0) global_ctx::release_protected_port(protected_port_);
}

std::shared_ptr<gateway::StackNet> Socks5GatewayComponent::current_stack() const {
  std::lock_guard lock(net_mutex_);
  return net_ ? net_->stack : nullptr;
}

void Socks5GatewayComponent::set_net(std::shared_ptr<Net> net) {
  std::shared_ptr<Net> old;  // dropped after the new one is in place, outside the lock
  std::lock_guard lock(net_mutex_);
  old = std::exchange(net_, std::move(net));
}

asio_void Socks5GatewayComponent::start_portal(velmora::net::SocketAddr listen) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor_);
  sockaddr_storage storage{};
  const socklen_t length = listen.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  boost::system::error_code error;
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(1024, error);
  if (error) {
    co_return velmora::err(common::Error::from_text("bind socks5 listener " + velmora::net::to_string(listen) +
                                                    " failed: " + error.message()));
  }
  listen_address_ = socket_addr_of(acceptor->local_endpoint());
  protected_port_ = listen_address_->port;
  // Peers must not reach the listener through the TCP proxy (it would hand them this host's loopback).
  global_ctx::register_protected_port(protected_port_);
  if (!is_loopback(listen.ip)) {
    VELMORA_LOG_WARN(kTarget,
                     "the SOCKS5 server at {} takes clients without authentication from other hosts; only clients "
                     "on loopback reach this host's loopback",
                     velmora::net::to_string(*listen_address_));
  }
  VELMORA_LOG_INFO(kTarget, "socks5 server listening on {}", velmora::net::to_string(*listen_address_));
  tasks_.spawn(accept_loop(std::move(acceptor)), "socks5 server");
  socks5_enabled_.store(true);
  net_update_.notify_one();
  co_return VoidResult{};
}

asio_void Socks5GatewayComponent::reload_port_forwards(std::vector<config::PortForwardConfig> forwards) {
  if (!forwards.empty()) co_return velmora::err(not_available_in_this_build("port forwarding"));
  co_return VoidResult{};
}

asio_void Socks5GatewayComponent::attach(PeerManagerPtr peer_manager) {
  if (attached_) co_return VoidResult{};
  if (!peer_manager) co_return velmora::err(common::Error::from_static("peer manager is gone"));
  attached_ = true;
  auto filter = std::make_shared<Socks5PeerFilter>(shared_from_this());
  auto adding = peer_manager->add_packet_process_pipeline(std::move(filter));
  co_await std::move(adding);
  tasks_.spawn(net_task(), "socks5 net task");
  co_return VoidResult{};
}

bool Socks5GatewayComponent::take_from_peer(const tunnel::PeerManagerHeader& header,
                                            std::span<const std::uint8_t> ip) {
  if (entries_->size() == 0 && !socks5_enabled_.load(std::memory_order_relaxed)) return false;
  if (header.packet_type != static_cast<std::uint8_t>(tunnel::PacketType::Data)) return false;
  auto key = socks5::packet_key(ip);
  if (!key || key->udp_fragment) return false;
  if (!entries_->accepts(key->entry, header.from_peer_id)) return false;
  VELMORA_LOG_TRACE(kTarget, "socks5 found entry for packet from peer {}", socks5::entry_debug(key->entry));
  if (auto stack = current_stack()) stack->push_packet(ip);  // a full queue drops; TCP sends again
  return true;
}

asio::awaitable<void> Socks5GatewayComponent::net_task() {
  std::optional<velmora::net::Ipv4Inet> previous;
  for (;;) {
    if (!has_demand()) {
      set_net(nullptr);
      previous.reset();
      auto waiting = net_update_.wait();
      co_await std::move(waiting);
      continue;
    }
    auto events = ctx_->subscribe();
    const auto current = ctx_->get_ipv4();
    if (current != previous || !current_stack() != !current) {
      previous = current;
      entries_->clear();
      if (current) {
        gateway::StackConfig config;
        config.address = to_asio(current->address);
        config.prefix_length = current->prefix_len;
        config.tcp.receive = 131070;
        config.tcp.send = 131070;
        auto created = gateway::StackNet::create(config);
        if (!created) {
          VELMORA_LOG_ERROR(kTarget, "socks5 user-space stack for {} not built: {}",
                            velmora::net::to_string(current->address), created.error().message);
          set_net(nullptr);
        } else {
          auto net = std::make_shared<Net>(executor_);
          net->stack = std::move(created).value();
          net->address = *current;
          std::weak_ptr<gateway::StackNet> weak_stack = net->stack;
          net->tasks.spawn(stack_to_peers(net->stack->take_packets(), weak_stack, peer_manager_),
                           "socks5 stack to peers");
          set_net(std::move(net));
          VELMORA_LOG_INFO(kTarget, "socks5 user-space stack on {}/{}", velmora::net::to_string(current->address),
                           current->prefix_len);
        }
      } else {
        set_net(nullptr);
      }
    }
    auto event = velmora::async::timeout(ctx_->clock(), settings_.net_check_interval, events.recv());
    co_await std::move(event);
  }
}

asio::awaitable<void> Socks5GatewayComponent::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto accepting = acceptor->async_accept(kTuple);
    auto [error, client] = co_await std::move(accepting);
    if (error) {
      VELMORA_LOG_ERROR(kTarget, "accept error = {}", error.message());
      auto pause = ctx_->clock().sleep_for(std::chrono::milliseconds(50));
      co_await std::move(pause);
      continue;
    }
    boost::system::error_code ignored;
    const auto peer = client.remote_endpoint(ignored);
    if (sessions_.load() >= settings_.max_sessions) {
      VELMORA_LOG_WARN(kTarget, "socks5 client {} closed: {} sessions run already", socket_addr_of(peer).port,
                       settings_.max_sessions);
      continue;
    }
    VELMORA_LOG_INFO(kTarget, "accept a new connection, {}", velmora::net::to_string(socket_addr_of(peer)));
    client.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Net> net;
    {
      std::lock_guard lock(net_mutex_);
      net = net_;
    }
    sessions_.fetch_add(1);
    auto session = serve_client(std::move(client), net ? net->stack : nullptr);
    if (net) {
      net->tasks.spawn(std::move(session), "socks5 session");
    } else {
      sessions_without_net_.spawn(std::move(session), "socks5 session");
    }
  }
}

asio::awaitable<void> Socks5GatewayComponent::serve_client(tcp::socket client,
                                                           std::shared_ptr<gateway::StackNet> stack) {
  struct Count {
    std::atomic<std::size_t>& sessions;
    ~Count() { sessions.fetch_sub(1); }
  } count{sessions_};
  boost::system::error_code ignored;
  const auto client_address = socket_addr_of(client.remote_endpoint(ignored));
  socks5::SessionHooks hooks;
  hooks.clock = &ctx_->clock();
  hooks.handshake_limit = settings_.handshake_limit;
  hooks.resolve = [this](const socks5::DomainTarget& target) { return socks5::resolve_with_host(resolver_pool_, target); };
  hooks.connect = [this, client_address, stack](const velmora::net::SocketAddr& destination) {
    return connect(destination, client_address, stack);
  };
  auto running = socks5::run_socks5_session(client, hooks);
  auto outcome = co_await std::move(running);
  if (outcome) {
    VELMORA_LOG_INFO(kTarget, "socks5 handle success");
  } else {
    VELMORA_LOG_ERROR(kTarget, "socks5 handshake failed: {}", outcome.error().debug());
  }
}

asio::awaitable<socks5::SocksResult<socks5::DestinationPtr>> Socks5GatewayComponent::connect(
    velmora::net::SocketAddr destination, const velmora::net::SocketAddr& client,
    std::shared_ptr<gateway::StackNet> stack) {
  auto manager = peer_manager_.lock();
  if (!manager) {
    VELMORA_LOG_ERROR(kTarget, "peer manager is dropped");
    co_return velmora::err(SocksError::other("peer manager is dropped"));
  }
  const velmora::net::SocketAddr asked = destination;
  // The node's own address is this host: its loopback.
  if (stack && destination.is_v4() && from_asio(stack->address()) == destination.ip.v4()) {
    destination = velmora::net::SocketAddr{velmora::net::Ipv4Addr{{127, 0, 0, 1}}, destination.port, 0};
  }
  if (ctx_->should_deny_proxy(asked, false) || ctx_->should_deny_proxy(destination, false)) {
    VELMORA_LOG_WARN(kTarget, "socks5 client {} refused: {} is this node's own service",
                     velmora::net::to_string(client), velmora::net::to_string(asked));
    co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionNotAllowed, "own service"));
  }
  if (is_loopback(destination.ip) && !is_loopback(client.ip)) {
    VELMORA_LOG_WARN(kTarget, "socks5 client {} refused: only clients on loopback reach loopback ({})",
                     velmora::net::to_string(client), velmora::net::to_string(asked));
    co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionNotAllowed, "loopback"));
  }

  std::vector<std::uint32_t> peers;
  if (stack && destination.is_v4() && !is_loopback(destination.ip)) {
    auto looking_up = manager->get_msg_dst_peer_ipv4(to_asio(destination.ip.v4()));
    auto found = co_await std::move(looking_up);
    peers = std::move(found.first);
  }
  manager.reset();
  if (peers.empty()) {
    auto connecting = socks5::connect_host(destination, ctx_->clock(), settings_.connect_limit);
    co_return co_await std::move(connecting);
  }

  // Through the stack: the flow is recorded before its first packet leaves, so the answer finds it.
  auto reserved = reserve_port();
  if (!reserved) co_return velmora::err(SocksError::io("reserve a local port: " + reserved.error()));
  const std::uint16_t local_port = (*reserved)->port;
  socks5::Socks5Entry entry{
      velmora::net::SocketAddr{from_asio(stack->address()), local_port, 0}, destination, socks5::EntryType::Tcp};
  entries_->insert(entry, socks5::EntryValue{peers, std::move(reserved).value()});
  auto connecting = stack->tcp_connect(to_asio(destination.ip.v4()), destination.port, local_port);
  auto bounded = velmora::async::timeout(ctx_->clock(), settings_.connect_limit, std::move(connecting));
  auto connected = co_await std::move(bounded);
  if (!connected) {
    entries_->remove(entry);
    co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionTimeout, "connect to remote timeout"));
  }
  if (!*connected) {
    entries_->remove(entry);
    co_return velmora::err(SocksError::reply_error(ReplyCode::GeneralFailure, connected->error().message));
  }
  auto inner = socks5::stack_destination(std::move(*connected).value());
  socks5::DestinationPtr recorded =
      std::make_unique<RecordedStackDestination>(std::move(inner), entries_, std::move(entry));
  co_return recorded;
}

}  // namespace tarnwick::instance
