#include "tarnwick/udp_hole_punch/request_checks.hpp"
#include "tarnwick/udp_hole_punch/listener_pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/network/p2p_bind.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
using velmora::async::MonoTime;
constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch::common";

asio::awaitable<void> hand_over(std::shared_ptr<PunchPeerLink> link, tunnel::TunnelPtr conn) {
  auto add = link->add_tunnel_as_server(std::move(conn));
  auto added = co_await std::move(add);
  if (!added) {
    velmora::log::event(Level::Error, kTarget, "failed to add tunnel as server in hole punch listener",
                        {{"e", added.error().debug_text()}});
  }
}

// `keep` holds the pool as long as the loop runs.
asio::awaitable<void> cleanup_loop(std::shared_ptr<void> keep, velmora::async::Clock& clock,
                                   std::function<void(velmora::async::MonoTime)> pass) {
  const auto held = std::move(keep);
  for (;;) {
    co_await clock.sleep_for(kListenerCleanupPeriod);
    pass(clock.now());
  }
}

// Ends when the tunnel listener fails; every accepted tunnel goes to the peer manager without being waited for.
asio::awaitable<void> accept_loop(std::unique_ptr<tunnel::UdpTunnelListener> listener,
                                  std::shared_ptr<PunchPeerLink> link, std::shared_ptr<std::atomic<bool>> running) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) break;
    tunnel::TunnelPtr conn = std::move(*accepted);
    const auto info = conn->info();
    const auto remote = info ? tunnel::remote_addr(*info) : std::nullopt;
    velmora::log::event(Level::Warn, kTarget, "udp hole punching listener got peer connection",
                        {{"conn", remote.value_or("?")}});
    velmora::async::spawn_detached(executor, hand_over(link, std::move(conn)), "punch listener hand-over");
  }
  running->store(false);
}

asio::awaitable<void> activity_monitor(tunnel::TunnelConnCounterPtr counter,
                                       std::shared_ptr<std::atomic<MonoTime>> last_active,
                                       velmora::async::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(kListenerActivityPeriod);
    const auto n = counter->get();
    if (n && *n != 0) last_active->store(clock.now());
  }
}

bool specified(const asio::ip::address& ip) { return !ip.is_unspecified(); }

// The usable listener with the latest activity (the later in the list on a tie), optionally leased ones only.
std::optional<std::size_t> most_recently_active(const std::vector<ListenerPtr>& list, bool leased_only) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& l = *list[i];
    if (!l.usable() || (leased_only && !l.has_port_mapping_lease)) continue;
    if (!best || l.last_active_time->load() >= list[*best]->last_active_time->load()) best = i;
  }
  return best;
}

}  // namespace

bool UdpHolePunchListener::usable() const { return running->load() && specified(mapped_addr.address()); }

std::string UdpHolePunchListener::debug_string() const {
  return fmt::format("UdpHolePunchListener {{ socket: {}, running: {}, mapped_addr: {}, has_port_mapping_lease: {} }}",
                     socket ? socket->native_handle() : -1, running->load(), endpoint_text(mapped_addr),
                     has_port_mapping_lease);
}

asio::awaitable<Outcome<ListenerPtr>> new_punch_listener(std::shared_ptr<PunchPeerLink> link, bool with_mapped_addr,
                                                         std::optional<std::uint16_t> port) {
  auto executor = co_await asio::this_coro::executor;
  auto ctx = link->global_ctx();
  auto& clock = ctx->clock();
  auto bound = co_await network::bind_to_p2p_interface(executor, port.value_or(0), clock);
  if (!bound) co_return velmora::err(common::error_from_io_error(bound.error()));
  UdpSocketPtr socket = std::move(*bound);
  boost::system::error_code ec;
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return velmora::err(common::error_from_io_error(ec));
  const std::string url_text = "udp://0.0.0.0:" + std::to_string(local.port());

  auto listener = std::make_unique<UdpHolePunchListener>();
  if (with_mapped_addr) {
    auto url = velmora::net::Url::parse(url_text);
    if (!url) co_return velmora::err(Error::from_text("bad listener url " + url_text));
    auto resolve = upnp::resolve_udp_public_addr(ctx, std::move(*url), socket);
    auto resolved = co_await std::move(resolve);
    if (!resolved) co_return velmora::err(std::move(resolved).error());
    listener->mapped_addr = resolved->first;
    listener->has_port_mapping_lease = resolved->second.has_value();
    listener->port_mapping_lease = std::move(resolved->second);
  } else {
    listener->mapped_addr = UdpEndpoint(asio::ip::address_v4::any(), local.port());
  }

  auto tunnel_url = tunnel::Url::parse(url_text);
  if (!tunnel_url) co_return velmora::err(Error::from_text("bad listener url " + url_text));
  auto tunnel_listener = std::make_unique<tunnel::UdpTunnelListener>(std::move(*tunnel_url), clock);
  tunnel_listener->set_socket(socket);
  auto listening = co_await tunnel_listener->listen();
  if (!listening) co_return velmora::err(Error::from_source(std::move(listening).error()));

  const MonoTime now = clock.now();
  listener->socket = tunnel_listener->socket();
  listener->conn_counter = tunnel_listener->get_conn_counter();
  listener->listen_time = now;
  listener->last_select_time->store(now);
  listener->last_active_time->store(now);
  listener->tasks = std::make_unique<velmora::async::ReapedTaskSet>(executor);
  listener->tasks->spawn(accept_loop(std::move(tunnel_listener), link, listener->running), "punch listener accept");
  listener->tasks->spawn(activity_monitor(listener->conn_counter, listener->last_active_time, clock),
                         "punch listener activity");
  velmora::log::event(Level::Warn, kTarget, "udp hole punching listener started",
                      {{"mapped_addr", endpoint_text(listener->mapped_addr)},
                       {"socket", endpoint_text(local)}});
  co_return listener;
}

PunchHoleServerCommon::PunchHoleServerCommon(std::shared_ptr<PunchPeerLink> link, velmora::async::Clock& clock,
                                             asio::any_io_executor executor, Builder builder)
    : link_(std::move(link)), clock_(clock), builder_(std::move(builder)), pool_(std::make_shared<Pool>()),
      tasks_(executor) {
  if (!builder_) {
    builder_ = [link = link_]() { return new_punch_listener(link, true, std::nullopt); };
  }
  Pool* pool = pool_.get();
  tasks_.spawn(cleanup_loop(pool_, clock_, [pool](velmora::async::MonoTime now) { remove_idle(*pool, now); }),
               "PunchHoleServerCommon");
}

void PunchHoleServerCommon::remove_idle(Pool& pool, MonoTime now) {
  std::vector<ListenerPtr> removed;
  std::lock_guard lock(pool.mutex);
  auto old = [&](MonoTime t, velmora::async::Duration limit) { return t <= now && now - t >= limit; };
  std::vector<ListenerPtr> kept;
  for (auto& l : pool.listeners) {
    if (old(l->last_active_time->load(), kListenerIdleActive) && old(l->last_select_time->load(), kListenerIdleSelected)) {
      removed.push_back(std::move(l));
    } else {
      kept.push_back(std::move(l));
    }
  }
  pool.listeners = std::move(kept);
}

void PunchHoleServerCommon::remove_idle_listeners() { remove_idle(*pool_, clock_.now()); }

std::size_t PunchHoleServerCommon::listener_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->listeners.size();
}

void PunchHoleServerCommon::add_listener(ListenerPtr listener) {
  std::lock_guard lock(pool_->mutex);
  pool_->listeners.push_back(std::move(listener));
}

std::optional<UdpSocketPtr> PunchHoleServerCommon::find_listener(const UdpEndpoint& mapped_addr) {
  std::lock_guard lock(pool_->mutex);
  for (auto& l : pool_->listeners) {
    if (l->mapped_addr == mapped_addr && l->running->load()) {
      l->last_select_time->store(clock_.now());
      return l->socket;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::pair<UdpSocketPtr, UdpEndpoint>>> PunchHoleServerCommon::select_listener(
    bool use_new_listener, bool prefer_port_mapping) {
  return select_once(use_new_listener, prefer_port_mapping, true);
}

asio::awaitable<std::optional<std::pair<UdpSocketPtr, UdpEndpoint>>> PunchHoleServerCommon::select_once(
    bool use_new_listener, bool prefer_port_mapping, bool allow_second) {
  bool no_usable = true;
  bool has_leased = false;
  bool created = false;
  {
    std::lock_guard lock(pool_->mutex);
    for (const auto& l : pool_->listeners) {
      if (!l->usable()) continue;
      no_usable = false;
      if (l->has_port_mapping_lease) has_leased = true;
    }
    // Creations still running count toward the limit: parallel requests would pass the survey together.
    const std::size_t count = pool_->listeners.size() + pool_->creating;
    created = count < kMaxPunchListeners &&
              (no_usable || count == 0 || use_new_listener || (prefer_port_mapping && !has_leased));
    if (created) ++pool_->creating;
  }
  if (created) {
    velmora::log::event(Level::Warn, kTarget, "creating udp hole punching listener",
                        {{"max_listeners", std::to_string(kMaxPunchListeners)}});
    auto built = co_await builder_();
    std::lock_guard lock(pool_->mutex);
    --pool_->creating;
    if (built) {
      pool_->listeners.push_back(std::move(*built));
    } else {
      velmora::log::event(Level::Warn, kTarget, "failed to create udp hole punching listener",
                          {{"err", built.error().debug_text()}});
    }
  }

  std::size_t listener_count = 0;
  {
    std::lock_guard lock(pool_->mutex);
    auto& list = pool_->listeners;
    listener_count = list.size();
    std::optional<std::size_t> candidate;
    auto fallback = [&]() -> std::optional<std::size_t> {
      if (created && !list.empty() && list.back()->usable()) return list.size() - 1;
      return most_recently_active(list, false);
    };
    if (prefer_port_mapping) {
      candidate = most_recently_active(list, true);
      if (!candidate) candidate = fallback();
    } else if (created) {
      if (!list.empty()) candidate = list.size() - 1;
    } else {
      candidate = fallback();
    }
    const auto fields = [&] {
      return std::vector<velmora::log::Field>{{"use_new_listener", use_new_listener ? "true" : "false"},
                                              {"prefer_port_mapping", prefer_port_mapping ? "true" : "false"},
                                              {"listener_count", std::to_string(listener_count)},
                                              {"max_listeners", std::to_string(kMaxPunchListeners)}};
    };
    if (candidate) {
      auto& l = *list[*candidate];
      if (!l.usable()) {
        const auto f = fields();
        velmora::log::event(Level::Warn, kTarget, "selected udp hole punching listener is not reusable", f);
        co_return std::nullopt;
      }
      l.last_select_time->store(clock_.now());
      co_return std::pair<UdpSocketPtr, UdpEndpoint>{l.socket, l.mapped_addr};
    }
    const auto f = fields();
    velmora::log::event(Level::Warn, kTarget, "no available udp hole punching listener with mapped address", f);
  }
  if (allow_second && listener_count <= kMaxPunchListeners - 1 && !(prefer_port_mapping && has_leased) &&
      !use_new_listener) {
    auto again = co_await select_once(true, prefer_port_mapping, false);
    co_return again;
  }
  co_return std::nullopt;
}

}  // namespace tarnwick::udp_hole_punch
