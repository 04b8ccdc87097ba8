#include "tarnwick/instance/socks5_gateway.hpp"

#include "ip_packet_send.hpp"
#include "stack_input_burst.hpp"
#include "tarnwick/gateway/stack_ack_coalescing.hpp"
#include "socks5_gateway_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "tarnwick/global_ctx/protected_port.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_manager_filters.hpp"
#include "tarnwick/gateway/socks5_session.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace socks5 = gateway::socks5;
using socks5::ReplyCode;
using socks5::SocksError;
using VoidResult = velmora::Result<void, common::Error>;

using namespace socks5_detail;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool take_from_peer(Socks5GatewayComponent::State& state, const tunnel::PeerManagerHeader& header,
                    std::span<const std::uint8_t> ip);
asio::awaitable<void> accept_loop(StatePtr state, std::shared_ptr<tcp::acceptor> acceptor);
asio::awaitable<void> net_task(StatePtr state);

class Socks5PeerFilter final : public peers::PeerPacketFilter {
 public:
  explicit Socks5PeerFilter(std::shared_ptr<Socks5GatewayComponent::State> state) : state_(std::move(state)) {}
  asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    if (take(packet)) co_return std::nullopt;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
  peers::FilterStep try_process_now(tunnel::ZCPacket packet) override {
    peers::FilterStep step;
    if (!take(packet)) step.left = std::move(packet);
    return step;
  }
  // The entry table, the stack's input queue and the UDP clients each take their own lock: a connection's loop on
  // a worker feeds the stack itself, beside the sessions' relays on the instance thread.
  bool runs_on_any_thread() const override { return true; }

 private:
  bool take(tunnel::ZCPacket& packet) {
    const std::uint8_t* header = packet.mut_peer_manager_header();
    if (header == nullptr) return false;
    return take_from_peer(*state_, tunnel::PeerManagerHeader::decode(header), packet.payload());
  }
  std::shared_ptr<Socks5GatewayComponent::State> state_;
};

// The stack's packets to the peers, taken as they come (no wait while any is queued). Ends with the stack's output
// or with the peer manager.
asio::awaitable<void> stack_to_peers(velmora::async::Receiver<std::vector<std::uint8_t>> packets,
                                     std::weak_ptr<gateway::StackNet> weak_stack,
                                     std::weak_ptr<peers::PeerManager> weak_manager) {
  struct Hooks {
    std::weak_ptr<gateway::StackNet> stack;
    void recycle(std::vector<std::vector<std::uint8_t>>& buffers) const {
      if (auto held = stack.lock()) held->recycle(buffers);
      buffers.clear();
    }
    void not_ipv4(std::size_t size) const {
      VELMORA_LOG_ERROR(kTarget, "socks5 stack stream gave a packet that is not IPv4 ({} bytes)", size);
    }
    void send_failed(const peers::CommonError& error) const {
      VELMORA_LOG_ERROR(kTarget, "send to peer failed in socks5 stack sender: {}", error.message());
    }
  };
  auto pumping = pump_stack_to_peers(std::move(packets), std::move(weak_manager), Hooks{std::move(weak_stack)});
  const StackPumpEnd end = co_await std::move(pumping);
  if (end == StackPumpEnd::ManagerGone) {
    VELMORA_LOG_WARN(kTarget, "peer manager is gone, socks5 stack sender exits");
  } else {
    VELMORA_LOG_WARN(kTarget, "socks5 stack stream exited");
  }
}

}  // namespace

Socks5GatewayComponent::Socks5GatewayComponent(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                                               asio::any_io_executor executor, Socks5GatewaySettings settings)
    : state_(std::make_shared<State>(std::move(ctx), peer_manager, std::move(executor), settings)) {}

Socks5GatewayComponent::~Socks5GatewayComponent() {
  // The tasks hold the state; ending them (and the network's sessions) lets it go.
  state_->tasks.cancel_all();
  state_->sessions_without_net.cancel_all();
  state_->socks5_enabled.store(false);
  decltype(state_->forwards) forwards;
  {
    std::lock_guard lock(state_->forwards_mutex);
    forwards.swap(state_->forwards);
  }
  forwards.clear();
  // UDP clients' answer tasks and the sweep hold the state too.
  decltype(state_->udp_clients) clients;
  velmora::async::TaskHandle<void> sweep;
  {
    std::lock_guard lock(state_->udp_mutex);
    clients.swap(state_->udp_clients);
    sweep = std::move(state_->udp_sweep);
  }
  for (auto& [key, client] : clients) client->answers.cancel();  // each task holds its client
  clients.clear();
  sweep = {};
  state_->set_net(nullptr);
  if (state_->protected_port != 0) global_ctx::release_protected_port(state_->protected_port);
}

std::optional<velmora::net::SocketAddr> Socks5GatewayComponent::listen_address() const {
  return state_->listen_address;
}
const socks5::EntryTable& Socks5GatewayComponent::entries() const { return *state_->entries; }
std::shared_ptr<gateway::StackNet> Socks5GatewayComponent::current_stack() const { return state_->current_stack(); }

asio_void Socks5GatewayComponent::start_portal(velmora::net::SocketAddr listen) {
  State& s = *state_;
  auto acceptor = std::make_shared<tcp::acceptor>(s.executor);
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
  s.listen_address = socket_addr_of(acceptor->local_endpoint());
  s.protected_port = s.listen_address->port;
  // Peers must not reach the listener through the TCP proxy (it would hand them this host's loopback).
  global_ctx::register_protected_port(s.protected_port);
  if (!is_loopback(listen.ip)) {
    VELMORA_LOG_WARN(kTarget,
                     "the SOCKS5 server at {} takes clients without authentication from other hosts; only clients "
                     "on loopback reach this host's loopback",
                     velmora::net::to_string(*s.listen_address));
  }
  VELMORA_LOG_INFO(kTarget, "socks5 server listening on {}", velmora::net::to_string(*s.listen_address));
  s.tasks.spawn(accept_loop(state_, std::move(acceptor)), "socks5 server");
  s.socks5_enabled.store(true);
  s.net_update.notify_one();
  co_return VoidResult{};
}

asio_void Socks5GatewayComponent::attach(PeerManagerPtr peer_manager) {
  if (state_->attached) co_return VoidResult{};
  if (!peer_manager) co_return velmora::err(common::Error::from_static("peer manager is gone"));
  state_->attached = true;
  auto filter = std::make_shared<Socks5PeerFilter>(state_);
  auto adding = peer_manager->add_packet_process_pipeline(std::move(filter));
  co_await std::move(adding);
  state_->tasks.spawn(net_task(state_), "socks5 net task");
  co_return VoidResult{};
}

namespace {

asio::awaitable<void> serve_client(std::shared_ptr<Socks5GatewayComponent::State> state, tcp::socket client,
                                   std::shared_ptr<gateway::StackNet> stack);

bool take_from_peer(Socks5GatewayComponent::State& state, const tunnel::PeerManagerHeader& header,
                    std::span<const std::uint8_t> ip) {
  if (state.entries->size() == 0 && !state.socks5_enabled.load(std::memory_order_relaxed)) return false;
  if (header.packet_type != static_cast<std::uint8_t>(tunnel::PacketType::Data)) return false;
  auto key = socks5::packet_key(ip);
  if (!key) return false;
  if (key->entry.entry_type == socks5::EntryType::Udp) return take_udp_answer(state, header.from_peer_id, ip);
  if (!state.entries->accepts(key->entry, header.from_peer_id)) return false;
  VELMORA_LOG_TRACE(kTarget, "socks5 found entry for packet from peer {}", socks5::entry_debug(key->entry));
  // A full queue drops; TCP sends again.
  if (auto stack = state.current_stack()) stack->push_packet(ip, stack_input_more_follows());
  return true;
}

asio::awaitable<void> net_task(std::shared_ptr<Socks5GatewayComponent::State> state) {
  auto& s = *state;
  std::optional<velmora::net::Ipv4Inet> previous;
  for (;;) {
    if (!s.has_demand()) {
      s.set_net(nullptr);
      previous.reset();
      auto waiting = s.net_update.wait();
      co_await std::move(waiting);
      continue;
    }
    auto events = s.ctx->subscribe();
    const auto current = s.ctx->get_ipv4();
    if (current != previous || !s.current_stack() != !current) {
      previous = current;
      s.entries->clear();
      if (current) {
        gateway::StackConfig config;
        config.address = to_asio(current->address);
        config.prefix_length = current->prefix_len;
        // Windows for the mesh's round trips (see the subnet proxy's stack, the other end of these connections).
        config.tcp.receive = 1u << 20;
        config.tcp.send = 1u << 20;
        auto created = gateway::StackNet::create(config);
        if (!created) {
          VELMORA_LOG_ERROR(kTarget, "socks5 user-space stack for {} not built: {}",
                            velmora::net::to_string(current->address), created.error().message);
          s.set_net(nullptr);
        } else {
          auto net = std::make_shared<Socks5Net>(s.executor);
          net->stack = std::move(created).value();
          net->address = *current;
          std::weak_ptr<gateway::StackNet> weak_stack = net->stack;
          net->tasks.spawn(stack_to_peers(net->stack->take_packets(), weak_stack, s.peer_manager),
                           "socks5 stack to peers");
          s.set_net(std::move(net));
          VELMORA_LOG_INFO(kTarget, "socks5 user-space stack on {}/{}", velmora::net::to_string(current->address),
                           current->prefix_len);
        }
      } else {
        s.set_net(nullptr);
      }
    }
    auto event = velmora::async::timeout(s.ctx->clock(), s.settings.net_check_interval, events.recv());
    co_await std::move(event);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Socks5GatewayComponent::State> state,
                                  std::shared_ptr<tcp::acceptor> acceptor) {
  auto& s = *state;
  for (;;) {
    auto accepting = acceptor->async_accept(kTuple);
    auto [error, client] = co_await std::move(accepting);
    if (error) {
      VELMORA_LOG_ERROR(kTarget, "accept error = {}", error.message());
      auto pause = s.ctx->clock().sleep_for(std::chrono::milliseconds(50));
      co_await std::move(pause);
      continue;
    }
    boost::system::error_code ignored;
    const auto peer = client.remote_endpoint(ignored);
    if (s.sessions.load() >= s.settings.max_sessions) {
      VELMORA_LOG_WARN(kTarget, "socks5 client {} closed: {} sessions run already",
                       velmora::net::to_string(socket_addr_of(peer)), s.settings.max_sessions);
      continue;
    }
    VELMORA_LOG_INFO(kTarget, "accept a new connection, {}", velmora::net::to_string(socket_addr_of(peer)));
    client.set_option(tcp::no_delay(true), ignored);
    auto net = s.current_net();
    s.sessions.fetch_add(1);
    auto session = serve_client(state, std::move(client), net ? net->stack : nullptr);
    if (net) {
      net->tasks.spawn(std::move(session), "socks5 session");
    } else {
      s.sessions_without_net.spawn(std::move(session), "socks5 session");
    }
  }
}

asio::awaitable<void> serve_client(std::shared_ptr<Socks5GatewayComponent::State> state, tcp::socket client,
                                   std::shared_ptr<gateway::StackNet> stack) {
  auto& s = *state;
  struct Count {
    std::atomic<std::size_t>& sessions;
    ~Count() { sessions.fetch_sub(1); }
  } count{s.sessions};
  boost::system::error_code ignored;
  const auto client_address = socket_addr_of(client.remote_endpoint(ignored));
  socks5::SessionHooks hooks;
  hooks.clock = &s.ctx->clock();
  hooks.handshake_limit = s.settings.handshake_limit;
  hooks.resolve = [&s](const socks5::DomainTarget& target) { return socks5::resolve_with_host(s.resolver_pool, target); };
  hooks.connect = [state, client_address, stack](const velmora::net::SocketAddr& destination) {
    return connect_destination(state, destination, client_address, stack, ConnectPurpose::Socks5Client);
  };
  auto running = socks5::run_socks5_session(client, hooks);
  auto outcome = co_await std::move(running);
  if (outcome) {
    VELMORA_LOG_INFO(kTarget, "socks5 handle success");
  } else {
    VELMORA_LOG_ERROR(kTarget, "socks5 handshake failed: {}", outcome.error().debug());
  }
}

}  // namespace

}  // namespace tarnwick::instance
