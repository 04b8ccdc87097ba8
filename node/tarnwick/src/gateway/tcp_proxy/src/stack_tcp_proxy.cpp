#include "tarnwick/gateway/stack_tcp_proxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

#include "velmora/async/run_loop.hpp"
#include "velmora/async/select.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kRelayBuffer = 65536;
constexpr std::chrono::milliseconds kAcceptErrorPause{50};
constexpr std::chrono::seconds kSweepPeriod{10};
constexpr std::string_view kTarget = "tarnwick::gateway::tcp_proxy";
// Connections to destinations are started at the SYN only while few handshakes are open: a flood of SYNs then
// costs the destinations (and the node's descriptors) no more than this many idle connections, and its later
// SYNs are connected when accepted, as all were before.
constexpr std::size_t kEarlyConnectsWhileHalfOpenAtMost = 64;

// Connections from unknown sources are the peers' doing: their line is let through once a second.
velmora::log::LogThrottle g_unknown_source_log{std::chrono::seconds(1)};
velmora::log::LogThrottle g_credit_log{std::chrono::seconds(1)};

// Both ends of one proxied connection, shared by the two copying directions.
struct Relay {
  explicit Relay(StackTcpStream s, tcp::socket k) : source(std::move(s)), destination(std::move(k)) {}
  StackTcpStream source;
  tcp::socket destination;
  bool failed = false;
};

// The two directions' tasks, owned by the connection's task alone: its end (the proxy's end) cancels both. A
// direction that fails cancels the other through a weak reference.
struct Directions {
  velmora::async::TaskHandle<void> up;    // source to destination
  velmora::async::TaskHandle<void> down;  // destination to source
};

asio::awaitable<void> copy_up(std::shared_ptr<Relay> relay, std::weak_ptr<Directions> directions) {
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  // The peer's first bytes usually came with its handshake's last ACK: taken at once, they go to the destination
  // in this turn, not in a later one behind the stack's own answer to them.
  std::optional<StackResult<std::size_t>> ready = relay->source.read_ready(buffer);
  for (;;) {
    if (!ready) {
      auto reading = relay->source.read_some(buffer);
      ready.emplace(co_await std::move(reading));
    }
    auto n = std::move(*ready);
    ready.reset();
    if (!n) break;
    if (n.value() == 0) {
      boost::system::error_code ignored;
      relay->destination.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    boost::system::error_code error;
    co_await asio::async_write(relay->destination, asio::buffer(buffer.data(), n.value()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    // A peer's request is now with the destination, whose answer comes back within a wake-up of its own: the
    // thread stays awake for it.
    velmora::async::expect_answer_soon();
  }
  relay->failed = true;
  if (auto both = directions.lock()) both->down.cancel();
}

asio::awaitable<void> copy_down(std::shared_ptr<Relay> relay, std::weak_ptr<Directions> directions) {
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = co_await relay->destination.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      auto done = co_await relay->source.shutdown();
      if (done) co_return;
      break;
    }
    if (error) break;
    auto written = co_await relay->source.write_all(std::span<const std::uint8_t>(buffer.data(), n));
    if (!written) break;
  }
  relay->failed = true;
  if (auto both = directions.lock()) both->up.cancel();
}

Ipv4Endpoint endpoint_of(const TcpEndpoint& endpoint) {
  return Ipv4Endpoint{velmora::net::Ipv4Addr::from_u32(endpoint.address.to_uint()), endpoint.port};
}

}  // namespace

StackTcpProxy::StackTcpProxy(asio::any_io_executor executor, StackTcpProxyConfig config,
                             std::shared_ptr<StackNet> stack, std::function<bool()> cidr_set_empty,
                             ProxiedLookup contains, velmora::async::Clock& clock)
    : executor_(executor),
      clock_(clock),
      config_(std::move(config)),
      stack_(std::move(stack)),
      cidr_set_empty_(std::move(cidr_set_empty)),
      contains_(std::move(contains)),
      tables_(config_.max_syn_entries),
      connections_(executor) {}

StackTcpProxy::~StackTcpProxy() = default;

asio::awaitable<StackResult<std::shared_ptr<StackTcpProxy>>> StackTcpProxy::start(
    asio::any_io_executor executor, StackTcpProxyConfig config, std::function<bool()> cidr_set_empty,
    ProxiedLookup contains, velmora::async::Clock& clock) {
  config.nat.stack_mode = true;
  StackConfig stack_config;
  stack_config.address = asio::ip::address_v4(kStackLocalAddress.to_u32());
  stack_config.prefix_length = kStackLocalPrefix;
  stack_config.tcp = config.buffers;
  // The stack's own handshakes are bounded as the half-open entries are, oldest out first alike.
  stack_config.max_half_open = config.max_syn_entries;
  auto stack = StackNet::create(stack_config);
  if (!stack) co_return velmora::err(stack.error());
  auto listener = co_await stack.value()->tcp_bind(config.nat.local_port);
  if (!listener) co_return velmora::err(listener.error());
  std::shared_ptr<StackTcpProxy> proxy(new StackTcpProxy(executor, std::move(config), std::move(stack).value(),
                                                         std::move(cidr_set_empty), std::move(contains), clock));
  proxy->accept_task_ =
      velmora::async::spawn(executor, accept_loop(proxy, std::move(listener).value()), "tcp proxy accept loop");
  proxy->sweep_task_ = velmora::async::spawn(executor, sweep_loop(proxy), "tcp proxy half-open expiry");
  co_return proxy;
}

TcpNatSettings StackTcpProxy::settings_now() const {
  TcpNatSettings settings = config_.nat;
  if (config_.current_settings) config_.current_settings(settings);
  settings.stack_mode = true;
  return settings;
}

std::string StackTcpProxy::id() const {
  char text[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(this)));
  return text;
}

bool StackTcpProxy::offer_from_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                                    bool more_follows) {
  const bool empty = cidr_set_empty_ ? cidr_set_empty_() : true;
  const TcpNatSettings settings = settings_now();
  auto result = rewrite_from_peer(header, ip, settings, empty, contains_, tables_, clock_.now());
  if (result.verdict != PeerSideResult::Verdict::Rewritten) return false;
  (void)stack_->push_packet(ip, more_follows);  // a full queue drops it (counted by the stack); TCP resends
  // The stack's answer is on its way to the peer; the destination's handshake runs while the peer's does.
  if (result.new_syn) start_early_connect(std::move(result.new_syn));
  return true;
}

Ipv4Endpoint StackTcpProxy::connect_target(const NatDstEntry& entry) const {
  Ipv4Endpoint target = entry.real_dst;
  if (config_.is_local_virtual_ip && config_.is_local_virtual_ip(target.addr)) {
    target.addr = velmora::net::Ipv4Addr{{127, 0, 0, 1}};
  }
  return target;
}

// Runs on the thread that offered the SYN, which may be any; everything it touches is the entry's own (its pending
// socket) or safe from any thread (the counters, the settings' callbacks, the tables).
void StackTcpProxy::start_early_connect(NatDstEntryPtr entry) {
  if (tables_.syn_count() > kEarlyConnectsWhileHalfOpenAtMost) return;
  // A refused destination is never connected to; serve() refuses it when it finds no socket.
  if (config_.should_deny && config_.should_deny(entry->real_dst)) return;
  const Ipv4Endpoint target = connect_target(*entry);
  // The connect itself after the stack's answer to the SYN has left: the peer's round trip starts first, and the
  // destination's, shorter, runs inside it. That answer takes two turns of the executor to leave: the stack's pump
  // hands it to the tunnel's writer in the first, the writer sends it in the next. A loopback connect runs the
  // destination's whole handshake inside the call, so the connect waits behind both turns, not only the first. The
  // accept of this connection comes later through the same executor (the peer's answer to that SYN-ACK brings it),
  // so after this.
  auto connect = [weak = weak_from_this(), entry = std::move(entry), target] {
    auto self = weak.lock();
    if (!self) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return;  // serve() finds no socket and connects the usual way
    self->counters_.connect_attempts.fetch_add(1, std::memory_order_relaxed);
    if (self->config_.on_connect_attempt) self->config_.on_connect_attempt(target, entry->mapped_dst);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure only costs latency
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port);
    to.sin_addr.s_addr = htonl(target.addr.to_u32());
    int failed_with = 0;
    // Failed at once (a refused loopback port): the error goes with the socket, for serve() to report.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      failed_with = errno;
    }
    (void)entry->early_connect.set(fd, failed_with);
  };
  asio::post(executor_, [executor = executor_, connect = std::move(connect)]() mutable {
    asio::post(executor, std::move(connect));
  });
}

asio::awaitable<boost::system::error_code> StackTcpProxy::finish_early_connect(tcp::socket& destination) {
  boost::system::error_code error;
  pollfd ready{destination.native_handle(), POLLOUT, 0};
  // Usually done: the destination answered while the peer's handshake went on.
  if (::poll(&ready, 1, 0) == 0) {
    auto waiting = destination.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, error));
    auto limited = co_await velmora::async::timeout(clock_, config_.connect_timeout, std::move(waiting));
    if (!limited && !error) co_return asio::error::timed_out;
    if (error) co_return error;
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(destination.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  co_return boost::system::error_code(failure, boost::system::system_category());
}

bool StackTcpProxy::offer_to_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                                  std::uint32_t own_peer_id) const {
  const TcpNatSettings settings = settings_now();
  return rewrite_from_nic(header, ip, settings, tables_, own_peer_id);
}

velmora::async::Receiver<std::vector<std::uint8_t>> StackTcpProxy::take_packets() { return stack_->take_packets(); }
void StackTcpProxy::recycle(std::vector<std::uint8_t> packet) { stack_->recycle(std::move(packet)); }
void StackTcpProxy::recycle(std::vector<std::vector<std::uint8_t>>& packets) { stack_->recycle(packets); }

std::size_t StackTcpProxy::sweep(std::chrono::steady_clock::time_point now) { return tables_.sweep_syn(now); }

asio::awaitable<void> StackTcpProxy::sweep_loop(std::weak_ptr<StackTcpProxy> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    velmora::async::Clock& clock = self->clock_;
    (void)self->sweep(clock.now());
    self.reset();  // the pause keeps no proxy alive
    co_await clock.sleep_for(kSweepPeriod);
  }
}

asio::awaitable<void> StackTcpProxy::accept_loop(std::weak_ptr<StackTcpProxy> weak, StackTcpListener listener) {
  for (;;) {
    auto accepted = co_await listener.accept();
    auto self = weak.lock();
    if (!self) co_return;
    if (!accepted) {
      VELMORA_LOG_ERROR(kTarget, "nat tcp listener accept failed: {}", accepted.error().message);
      // A lasting failure (no memory, too many connections) must not spin.
      velmora::async::Clock& clock = self->clock_;
      self.reset();
      co_await clock.sleep_for(kAcceptErrorPause);
      continue;
    }
    auto stream = std::move(accepted).value();
    auto entry = self->tables_.find_syn(endpoint_of(stream.peer()));
    if (!entry) {
      self->counters_.unknown_source.fetch_add(1, std::memory_order_relaxed);
      if (auto count = velmora::log::throttle_tick(g_unknown_source_log)) {
        VELMORA_LOG_ERROR(kTarget, "tcp connection from unknown source, ignore it: socket_addr={} (x{})",
                          to_string(endpoint_of(stream.peer())), *count);
      }
      continue;  // dropping the stream resets the client's connection
    }
    (void)self->tables_.take_syn(*entry);
    entry->state.store(NatEntryState::ConnectingDst);
    self->tables_.insert_conn(entry);
    if (self->clock_.now() - entry->start_time > TcpNatTables::kAcceptCredit) {
      // Each SYN lets its connection be accepted for a while; a handshake that took longer is not served (it is
      // listed while its reset goes out).
      self->counters_.credit_expired.fetch_add(1, std::memory_order_relaxed);
      if (auto count = velmora::log::throttle_tick(g_credit_log)) {
        VELMORA_LOG_ERROR(kTarget, "tcp connection accepted past its accept credit, closed: socket_addr={} (x{})",
                          to_string(entry->src), *count);
      }
      self->connections_.spawn(self->refuse(std::move(stream), entry), "tcp proxy late connection");
      continue;
    }
    VELMORA_LOG_INFO(kTarget, "tcp connection accepted for proxy, nat dst: {}, socket_addr={}",
                     to_string(entry->real_dst), to_string(entry->src));
    self->counters_.accepted.fetch_add(1, std::memory_order_relaxed);
    self->connections_.spawn(self->serve(std::move(stream), entry), "tcp proxy connection");
  }
}

// Runs in the proxy's own task set: the proxy's end cancels it (it holds no reference that would keep the proxy).
asio::awaitable<void> StackTcpProxy::serve(StackTcpStream source, NatDstEntryPtr entry) {
  tcp::socket destination(executor_);
  boost::system::error_code error;
  const Ipv4Endpoint target = connect_target(*entry);
  if (const int early = entry->early_connect.take(); early >= 0) {
    // Checked and started at the SYN.
    const int failed_with = entry->early_connect.failed_with();
    destination.assign(tcp::v4(), early, error);
    if (error) {
      ::close(early);
    } else if (failed_with != 0) {
      error = boost::system::error_code(failed_with, boost::system::system_category());
    } else {
      auto finishing = finish_early_connect(destination);
      error = co_await std::move(finishing);
    }
  } else {
    if (config_.should_deny && config_.should_deny(entry->real_dst)) {
      counters_.denied.fetch_add(1, std::memory_order_relaxed);
      VELMORA_LOG_ERROR(kTarget, "nat dst port {} is in running listeners, ignore it: nat_entry={}",
                        entry->real_dst.port, debug_string(*entry));
      co_await refuse(std::move(source), entry);
      co_return;
    }
    counters_.connect_attempts.fetch_add(1, std::memory_order_relaxed);
    if (config_.on_connect_attempt) config_.on_connect_attempt(target, entry->mapped_dst);
    destination.open(tcp::v4(), error);
    if (!error) {
      const tcp::endpoint to(asio::ip::address_v4(target.addr.to_u32()), target.port);
      auto connecting = destination.async_connect(to, asio::redirect_error(asio::use_awaitable, error));
      auto limited = co_await velmora::async::timeout(clock_, config_.connect_timeout, std::move(connecting));
      // Past the limit the connect is cancelled; a connect that ended anyway has its own outcome in `error`.
      if (!limited && !error) error = asio::error::timed_out;
    }
  }
  if (error) {
    counters_.connect_failed.fetch_add(1, std::memory_order_relaxed);
    VELMORA_LOG_ERROR(kTarget, "connect to dst failed: {} ({})", debug_string(*entry), error.message());
    co_await refuse(std::move(source), entry);
    co_return;
  }
  destination.set_option(tcp::no_delay(true), error);  // a failure only costs latency
  entry->state.store(NatEntryState::Connected);
  VELMORA_LOG_INFO(kTarget, "tcp connection to dst established: nat_entry={}, nat_dst={}", debug_string(*entry),
                   to_string(target));

  auto relay = std::make_shared<Relay>(std::move(source), std::move(destination));
  auto directions = std::make_shared<Directions>();
  directions->up = velmora::async::spawn(executor_, copy_up(relay, directions), "tcp proxy up");
  directions->down = velmora::async::spawn(executor_, copy_down(relay, directions), "tcp proxy down");
  auto up_done = co_await directions->up.join();
  auto down_done = co_await directions->down.join();
  (void)up_done;
  (void)down_done;
  directions.reset();
  VELMORA_LOG_INFO(kTarget, "nat tcp connection closed: nat_entry={}, ret={}", debug_string(*entry),
                   relay->failed ? "error" : "both directions complete");

  entry->state.store(NatEntryState::ClosingSrc);
  // A clean end has shut both write halves already (each direction on its peer's end of stream).
  entry->state.store(NatEntryState::ClosingDst);
  boost::system::error_code ignored;
  relay->destination.shutdown(tcp::socket::shutdown_send, ignored);
  relay.reset();  // closes both: a failed relay's stack side with a reset
  entry->state.store(NatEntryState::Closed);
  counters_.relays_done.fetch_add(1, std::memory_order_relaxed);

  co_await linger_then_remove(entry);
}

asio::awaitable<void> StackTcpProxy::refuse(StackTcpStream source, NatDstEntryPtr entry) {
  entry->state.store(NatEntryState::Closed);
  { auto closing = std::move(source); }  // resets the peer's connection
  // A connection started at the SYN ends with the peer's, not after the linger.
  if (const int early = entry->early_connect.take(); early >= 0) ::close(early);
  // The reset, and the stack's answers to the peer's late segments, are rewritten only while the entry is listed:
  // removed at once, the peer would never learn that its connection is gone.
  co_await linger_then_remove(entry);
}

asio::awaitable<void> StackTcpProxy::linger_then_remove(NatDstEntryPtr entry) {
  // Cut short by the proxy's end, the entry is removed all the same.
  const velmora::async::MonoTime until = clock_.now() + config_.linger;
  const boost::system::error_code lingered = co_await clock_.sleep_until_or_cancelled(until);
  (void)lingered;
  remove_entry(entry);
}

void StackTcpProxy::remove_entry(const NatDstEntryPtr& entry) { tables_.remove_conn(*entry); }

}  // namespace tarnwick::gateway
