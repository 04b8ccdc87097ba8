#include "tarnwick/gateway/kernel_tcp_proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>

#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using velmora::net::Ipv4Addr;

constexpr std::size_t kRelayBuffer = 32768;
constexpr std::chrono::milliseconds kAcceptErrorPause{50};
constexpr std::chrono::seconds kSweepPeriod{10};
constexpr std::string_view kTarget = "tarnwick::gateway::tcp_proxy";

velmora::log::LogThrottle g_unknown_source_log{std::chrono::seconds(1)};
velmora::log::LogThrottle g_credit_log{std::chrono::seconds(1)};

// Keep-alive after 5 s idle, probes 2 s apart, 2 of them: a dead peer frees its connection within 9 s. No-delay:
// the proxy forwards what it reads at once. A failed keep-alive option is the error; a failed no-delay only warns.
boost::system::error_code tune_kernel_tcp_socket(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const std::array<std::array<int, 3>, 4> options{{{SOL_SOCKET, SO_KEEPALIVE, 1},
                                                    {IPPROTO_TCP, TCP_KEEPIDLE, 5},
                                                    {IPPROTO_TCP, TCP_KEEPINTVL, 2},
                                                    {IPPROTO_TCP, TCP_KEEPCNT, 2}}};
  for (const auto& [level, name, value] : options) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
  }
  boost::system::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  if (error) VELMORA_LOG_WARN(kTarget, "set_nodelay failed, ignore it: {}", error.message());
  return {};
}

struct KernelRelay {
  KernelRelay(tcp::socket s, tcp::socket d) : source(std::move(s)), destination(std::move(d)) {}
  tcp::socket source;
  tcp::socket destination;
  bool failed = false;
};

struct Directions {
  velmora::async::TaskHandle<void> up;
  velmora::async::TaskHandle<void> down;
};

// Copies `from` to `to` until `from` ends (then `to`'s write half is shut) or either fails (then the other
// direction is cancelled).
asio::awaitable<void> copy(std::shared_ptr<KernelRelay> relay, bool upward, std::weak_ptr<Directions> directions) {
  tcp::socket& from = upward ? relay->source : relay->destination;
  tcp::socket& to = upward ? relay->destination : relay->source;
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t n =
        co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) break;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  relay->failed = true;
  if (auto both = directions.lock()) (upward ? both->down : both->up).cancel();
}

Ipv4Addr network_of(Ipv4Addr addr, std::uint8_t prefix) {
  if (prefix >= 32) return addr;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return Ipv4Addr::from_u32(addr.to_u32() & mask);
}

}  // namespace

Ipv4Endpoint kernel_lookup_address(const Ipv4Endpoint& source, std::optional<Ipv4Addr> virtual_ipv4,
                                   std::uint8_t prefix) {
  if (virtual_ipv4 && source.addr == network_of(*virtual_ipv4, prefix)) return {*virtual_ipv4, source.port};
  return source;
}

KernelTcpProxy::KernelTcpProxy(asio::any_io_executor executor, KernelTcpProxyConfig config,
                               std::function<bool()> cidr_set_empty, ProxiedLookup contains,
                               velmora::async::Clock& clock)
    : executor_(executor),
      clock_(clock),
      config_(std::move(config)),
      cidr_set_empty_(std::move(cidr_set_empty)),
      contains_(std::move(contains)),
      tables_(config_.max_syn_entries),
      connections_(executor) {}

KernelTcpProxy::~KernelTcpProxy() = default;

asio::awaitable<StackResult<std::shared_ptr<KernelTcpProxy>>> KernelTcpProxy::start(
    asio::any_io_executor executor, KernelTcpProxyConfig config, std::function<bool()> cidr_set_empty,
    ProxiedLookup contains, velmora::async::Clock& clock) {
  config.nat.stack_mode = false;
  tcp::acceptor listener(executor);
  boost::system::error_code error;
  listener.open(tcp::v4(), error);
  if (!error) listener.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  std::uint16_t port = 0;
  if (!error) port = listener.local_endpoint(error).port();
  if (error) co_return velmora::err(StackError{StackErrc::refused, "tcp proxy listener: " + error.message()});
  config.nat.local_port = port;
  std::shared_ptr<KernelTcpProxy> proxy(
      new KernelTcpProxy(executor, std::move(config), std::move(cidr_set_empty), std::move(contains), clock));
  proxy->accept_task_ = velmora::async::spawn(executor, accept_loop(proxy, std::move(listener)), "tcp_proxy_listener");
  proxy->sweep_task_ = velmora::async::spawn(executor, sweep_loop(proxy), "tcp proxy half-open expiry");
  co_return proxy;
}

TcpNatSettings KernelTcpProxy::settings_now() const {
  TcpNatSettings settings = config_.nat;
  if (config_.current_settings) config_.current_settings(settings);
  settings.stack_mode = false;
  settings.local_port = config_.nat.local_port;
  return settings;
}

std::string KernelTcpProxy::id() const {
  char text[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(this)));
  return text;
}

bool KernelTcpProxy::offer_from_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip) {
  const bool empty = cidr_set_empty_ ? cidr_set_empty_() : true;
  const TcpNatSettings settings = settings_now();
  const auto result = rewrite_from_peer(header, ip, settings, empty, contains_, tables_, clock_.now());
  if (result.verdict != PeerSideResult::Verdict::Rewritten) return false;
  if (config_.deliver) (void)config_.deliver(ip);  // not taken: dropped, TCP resends
  return true;
}

bool KernelTcpProxy::offer_to_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                                   std::uint32_t own_peer_id) const {
  return rewrite_from_nic(header, ip, settings_now(), tables_, own_peer_id);
}

std::size_t KernelTcpProxy::sweep(std::chrono::steady_clock::time_point now) { return tables_.sweep_syn(now); }

asio::awaitable<void> KernelTcpProxy::sweep_loop(std::weak_ptr<KernelTcpProxy> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    velmora::async::Clock& clock = self->clock_;
    (void)self->sweep(clock.now());
    self.reset();
    co_await clock.sleep_for(kSweepPeriod);
  }
}

asio::awaitable<void> KernelTcpProxy::accept_loop(std::weak_ptr<KernelTcpProxy> weak, tcp::acceptor listener) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket stream = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (!error) error = tune_kernel_tcp_socket(stream);
    auto self = weak.lock();
    if (!self) {
      // Only a connection that came after the proxy's end tells of it; the end's own cancellation does not.
      if (!error) VELMORA_LOG_ERROR(kTarget, "tcp proxy tasks is dropped, exit accept loop");
      co_return;
    }
    if (error) {
      VELMORA_LOG_ERROR(kTarget, "nat tcp listener accept failed: Some({})", error.message());
      // A lasting failure (EMFILE) must not spin.
      velmora::async::Clock& clock = self->clock_;
      self.reset();
      { auto closing = std::move(stream); }
      co_await clock.sleep_for(kAcceptErrorPause);
      continue;
    }
    boost::system::error_code peer_error;
    const tcp::endpoint peer = stream.remote_endpoint(peer_error);
    if (peer_error || !peer.address().is_v4()) continue;
    const Ipv4Endpoint source{Ipv4Addr::from_u32(peer.address().to_v4().to_uint()), peer.port()};
    const TcpNatSettings settings = self->settings_now();
    const Ipv4Endpoint lookup = kernel_lookup_address(source, settings.virtual_ipv4, settings.virtual_prefix);
    auto entry = self->tables_.find_syn(lookup);
    if (!entry) {
      self->counters_.unknown_source.fetch_add(1, std::memory_order_relaxed);
      if (auto count = velmora::log::throttle_tick(g_unknown_source_log)) {
        VELMORA_LOG_ERROR(kTarget, "tcp connection from unknown source, ignore it: my_ip={}, socket_addr={} (x{})",
                          settings.virtual_ipv4 ? velmora::net::to_string(*settings.virtual_ipv4) : "0.0.0.0",
                          to_string(lookup), *count);
      }
      continue;  // closing the stream closes the client's connection
    }
    (void)self->tables_.take_syn(*entry);
    entry->state.store(NatEntryState::ConnectingDst);
    self->tables_.insert_conn(entry);
    if (self->clock_.now() - entry->start_time > TcpNatTables::kAcceptCredit) {
      self->counters_.credit_expired.fetch_add(1, std::memory_order_relaxed);
      if (auto count = velmora::log::throttle_tick(g_credit_log)) {
        VELMORA_LOG_ERROR(kTarget, "tcp connection accepted past its accept credit, closed: socket_addr={} (x{})",
                          to_string(entry->src), *count);
      }
      self->connections_.spawn(self->refuse(std::move(stream), entry), "tcp proxy late connection");
      continue;
    }
    VELMORA_LOG_INFO(kTarget, "tcp connection accepted for proxy, nat dst: {}, socket_addr={}",
                     to_string(entry->real_dst), to_string(lookup));
    self->counters_.accepted.fetch_add(1, std::memory_order_relaxed);
    self->connections_.spawn(self->serve(std::move(stream), entry), "tcp proxy connection");
  }
}

asio::awaitable<void> KernelTcpProxy::serve(tcp::socket source, NatDstEntryPtr entry) {
  if (config_.should_deny && config_.should_deny(entry->real_dst)) {
    counters_.denied.fetch_add(1, std::memory_order_relaxed);
    VELMORA_LOG_ERROR(kTarget, "nat dst port {} is in running listeners, ignore it: nat_entry={}", entry->real_dst.port,
                      debug_string(*entry));
    co_await refuse(std::move(source), entry);
    co_return;
  }
  Ipv4Endpoint target = entry->real_dst;
  if (config_.is_local_virtual_ip && config_.is_local_virtual_ip(target.addr)) {
    target.addr = Ipv4Addr{{127, 0, 0, 1}};
  }
  counters_.connect_attempts.fetch_add(1, std::memory_order_relaxed);
  if (config_.on_connect_attempt) config_.on_connect_attempt(target, entry->mapped_dst);
  tcp::socket destination(executor_);
  boost::system::error_code error;
  destination.open(tcp::v4(), error);
  if (error) VELMORA_LOG_ERROR(kTarget, "create v4 socket failed: error={}", error.message());
  if (!error) {
    const tcp::endpoint to(asio::ip::address_v4(target.addr.to_u32()), target.port);
    auto connecting = destination.async_connect(to, asio::redirect_error(asio::use_awaitable, error));
    auto limited = co_await velmora::async::timeout(clock_, config_.connect_timeout, std::move(connecting));
    if (!limited && !error) error = asio::error::timed_out;
  }
  if (!error) error = tune_kernel_tcp_socket(destination);
  if (error) {
    counters_.connect_failed.fetch_add(1, std::memory_order_relaxed);
    VELMORA_LOG_ERROR(kTarget, "connect to dst failed: {} ({})", debug_string(*entry), error.message());
    co_await refuse(std::move(source), entry);
    co_return;
  }
  entry->state.store(NatEntryState::Connected);
  VELMORA_LOG_INFO(kTarget, "tcp connection to dst established: nat_entry={}, nat_dst={}", debug_string(*entry),
                   to_string(target));

  auto relay = std::make_shared<KernelRelay>(std::move(source), std::move(destination));
  auto directions = std::make_shared<Directions>();
  directions->up = velmora::async::spawn(executor_, copy(relay, true, directions), "tcp proxy up");
  directions->down = velmora::async::spawn(executor_, copy(relay, false, directions), "tcp proxy down");
  auto up_done = co_await directions->up.join();
  auto down_done = co_await directions->down.join();
  (void)up_done;
  (void)down_done;
  directions.reset();
  VELMORA_LOG_INFO(kTarget, "nat tcp connection closed: nat_entry={}, ret={}", debug_string(*entry),
                   relay->failed ? "error" : "both directions complete");
  boost::system::error_code ignored;
  entry->state.store(NatEntryState::ClosingSrc);
  relay->source.shutdown(tcp::socket::shutdown_send, ignored);
  entry->state.store(NatEntryState::ClosingDst);
  relay->destination.shutdown(tcp::socket::shutdown_send, ignored);
  relay.reset();
  entry->state.store(NatEntryState::Closed);
  counters_.relays_done.fetch_add(1, std::memory_order_relaxed);
  co_await linger_then_remove(entry);
}

asio::awaitable<void> KernelTcpProxy::refuse(tcp::socket source, NatDstEntryPtr entry) {
  entry->state.store(NatEntryState::Closed);
  { auto closing = std::move(source); }
  // Removed at once, the kernel's last answers to the peer (its FIN or reset) would pass unrewritten.
  co_await linger_then_remove(entry);
}

asio::awaitable<void> KernelTcpProxy::linger_then_remove(NatDstEntryPtr entry) {
  const velmora::async::MonoTime until = clock_.now() + config_.linger;
  const boost::system::error_code lingered = co_await clock_.sleep_until_or_cancelled(until);
  (void)lingered;
  tables_.remove_conn(*entry);
}

}  // namespace tarnwick::gateway
