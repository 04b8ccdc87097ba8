#include "tarnwick/connector/manual_connector.hpp"

#include <random>

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/tunnel/resolve.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
using velmora::async::Clock;
constexpr std::string_view kTarget = "tarnwick::connector::manual";

using Outcome = CommonResult<ReconnResult>;

std::string outcome_text(const Outcome& r) {
  return r ? "Ok(" + debug_string(*r) + ")" : "Err(" + r.error().debug() + ")";
}

CommonError timeout_error_since(const char* step, velmora::async::MonoTime start, Clock& clock) {
  auto elapsed = clock.now() - start;
  if (elapsed < velmora::async::Duration::zero()) elapsed = velmora::async::Duration::zero();
  return common::timeout_error_after(step, elapsed);
}

// One step of an attempt under what is left of its budget.
template <class T>
asio::awaitable<CommonResult<T>> under_budget(Clock& clock, const char* step, velmora::async::MonoTime start,
                                              velmora::async::Duration budget, asio::awaitable<CommonResult<T>> op) {
  auto rest = budget - (clock.now() - start);
  if (rest <= velmora::async::Duration::zero()) co_return velmora::err(timeout_error_since(step, start, clock));
  auto r = co_await velmora::async::timeout(clock, rest, std::move(op));
  if (!r) co_return velmora::err(common::timeout_error_after(step, rest));
  co_return std::move(*r);
}

std::string_view version_text(IpVersion v) { return common::debug_name(v); }

}  // namespace

std::string debug_string(const ReconnResult& r) {
  return fmt::format("ReconnResult {{ dead_url: {}, peer_id: {}, conn_id: {} }}", velmora::quote_debug(r.dead_url),
                     r.peer_id, common::to_string(r.conn_id));
}

int attempt_time_limit(const tunnel::Url& url) {
  auto kind = tunnel::parse_url_scheme(url);
  if (kind && (*kind == tunnel::SchemeKind::Http || *kind == tunnel::SchemeKind::Https ||
               *kind == tunnel::SchemeKind::Txt || *kind == tunnel::SchemeKind::Srv)) {
    return 20;
  }
  if (url.scheme() == "ws" || url.scheme() == "wss") return 20;
  return 2;
}

ManualConnectorManager::ManualConnectorManager(std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                               std::weak_ptr<TunnelSink> sink)
    : global_ctx_(std::move(global_ctx)), sink_(std::move(sink)) {}

void ManualConnectorManager::add_connector(tunnel::Url url) {
  std::lock_guard lock(data_->mutex);
  std::string key = url.to_string();
  data_->removed_urls.erase(key);
  if (data_->reconnecting.count(key) == 0) data_->connectors.emplace(key, std::move(url));
}

CommonResult<void> ManualConnectorManager::add_connector_by_url(std::string_view text) {
  auto url = tunnel::Url::parse(text);
  if (!url) return velmora::err(CommonError(CommonError::InvalidUrl{std::string(text)}));
  add_connector(std::move(*url));
  return {};
}

CommonResult<void> ManualConnectorManager::remove_connector(const tunnel::Url& url) {
  std::lock_guard lock(data_->mutex);
  std::string key = url.to_string();
  if (data_->connectors.count(key) == 0 && data_->reconnecting.count(key) == 0) {
    return velmora::err(CommonError(CommonError::NotFound{}));
  }
  data_->removed_urls.insert(key);
  return {};
}

std::set<std::string> ManualConnectorManager::collect_dead_urls() {
  // Each configured URL with the text its connections are recorded under: the connector dials the URL with its
  // host in ASCII form (lower case, IDNA), and its tunnel reports that form, so "tcp://Peer.Example:1" stays
  // alive under "tcp://peer.example:1".
  std::vector<std::pair<std::string, std::string>> urls;
  {
    std::lock_guard lock(data_->mutex);
    std::set<std::string> retry;
    for (const auto& url : data_->removed_urls) {
      if (data_->connectors.erase(url) != 0) {
        velmora::log::event(Level::Warn, kTarget, fmt::format("connector: {}, removed", url), {});
      } else if (data_->reconnecting.count(url) != 0) {
        velmora::log::event(Level::Warn, kTarget, fmt::format("connector: {}, reconnecting, remove later.", url), {});
        retry.insert(url);
      } else {
        velmora::log::event(Level::Warn, kTarget, fmt::format("connector: {}, not found", url), {});
      }
    }
    data_->removed_urls = std::move(retry);
    for (const auto& [key, url] : data_->connectors) {
      auto dialled = normalize_url_host(url);
      urls.emplace_back(key, dialled ? dialled->to_string() : key);
    }
  }
  auto sink = sink_.lock();
  if (!sink) {
    velmora::log::event(Level::Warn, kTarget, "peer manager is gone, exit", {});
    return {};
  }
  std::set<std::string> dead;
  for (const auto& [url, dialled] : urls) {
    if (sink->has_live_connection_from(url)) continue;
    if (dialled != url && sink->has_live_connection_from(dialled)) continue;
    dead.insert(url);
  }
  return dead;
}

std::vector<::api::instance::Connector> ManualConnectorManager::list_connectors() {
  auto dead = collect_dead_urls();
  std::vector<::api::instance::Connector> out;
  std::set<std::string> reconnecting;
  {
    std::lock_guard lock(data_->mutex);
    for (const auto& [key, url] : data_->connectors) {
      ::api::instance::Connector c;
      c.mutable_url()->set_url(key);
      c.set_status(dead.count(key) != 0 ? ::api::instance::Disconnected : ::api::instance::ConnectorConnected);
      out.insert(out.begin(), std::move(c));
    }
    for (const auto& [key, url] : data_->reconnecting) reconnecting.insert(key);
  }
  for (const auto& key : reconnecting) {
    ::api::instance::Connector c;
    c.mutable_url()->set_url(key);
    c.set_status(::api::instance::Connecting);
    out.insert(out.begin(), std::move(c));
  }
  return out;
}

void ManualConnectorManager::start_reconnecting(const std::string& url) {
  std::lock_guard lock(data_->mutex);
  auto it = data_->connectors.find(url);
  if (it == data_->connectors.end()) {
    velmora::log::event(Level::Error, kTarget, fmt::format("connector: {}, not in the idle set at reconnect start", url), {});
    return;
  }
  if (data_->reconnecting.count(url) != 0) {
    velmora::log::event(Level::Error, kTarget, fmt::format("connector: {}, already reconnecting", url), {});
  }
  data_->reconnecting.insert_or_assign(url, it->second);
  data_->connectors.erase(it);
}

void ManualConnectorManager::finish_reconnecting(const std::string& url) {
  std::lock_guard lock(data_->mutex);
  auto it = data_->reconnecting.find(url);
  if (it == data_->reconnecting.end()) {
    velmora::log::event(Level::Error, kTarget, fmt::format("connector: {}, not in the reconnecting set at its end", url), {});
    auto parsed = tunnel::Url::parse(url);
    if (parsed) data_->connectors.insert_or_assign(url, std::move(*parsed));
    return;
  }
  data_->connectors.insert_or_assign(url, it->second);
  data_->reconnecting.erase(it);
}

void ManualConnectorManager::emit_connect_error(const std::string& url, IpVersion version, const CommonError& error) {
  global_ctx_->issue_event(global_ctx::event::ConnectError{url, std::string(version_text(version)), error.debug()});
}

asio::awaitable<CommonResult<ReconnResult>> ManualConnectorManager::reconnect_with_ip_version(
    const tunnel::Url& dead_url, IpVersion version) {
  Clock& clock = global_ctx_->clock();
  auto start = clock.now();
  velmora::async::Duration budget = std::chrono::seconds(attempt_time_limit(dead_url));
  std::string url_text = dead_url.to_string();
  VELMORA_CO_TRY(auto connector, co_await under_budget<ConnectorPtr>(
                                     clock, "resolve", start, budget,
                                     create_connector_by_url(url_text, global_ctx_, version)));
  if (auto event_url = velmora::net::Url::parse(connector->remote_url().to_string())) {
    global_ctx_->issue_event(global_ctx::event::Connecting{*event_url});
  }
  velmora::log::event(Level::Info, kTarget, "reconnect try connect... conn: " + tunnel::debug_string(*connector), {});
  auto sink = sink_.lock();
  if (!sink) co_return velmora::err(CommonError(CommonError::DynamicError{common::error_from_static_text("peer manager is gone, cannot reconnect")}));
  auto connect = [](tunnel::TunnelConnector& c) -> asio::awaitable<CommonResult<tunnel::TunnelPtr>> {
    auto t = co_await c.connect();
    if (!t) co_return velmora::err(CommonError(CommonError::TunnelError{std::move(t).error()}));
    co_return std::move(*t);
  };
  VELMORA_CO_TRY(auto tunnel, co_await under_budget<tunnel::TunnelPtr>(clock, "connect", start, budget, connect(*connector)));
  using Handshake = std::pair<std::uint32_t, common::Uuid>;
  VELMORA_CO_TRY(auto ids, co_await under_budget<Handshake>(clock, "handshake", start, budget,
                                                            sink->add_client_tunnel(std::move(tunnel), true)));
  velmora::log::event(Level::Info, kTarget,
                      fmt::format("reconnect succ: {} {} {}", ids.first, common::to_string(ids.second), url_text), {});
  co_return ReconnResult{url_text, ids.first, ids.second};
}

asio::awaitable<CommonResult<ReconnResult>> ManualConnectorManager::reconnect_url(tunnel::Url dead_url) {
  std::string url_text = dead_url.to_string();
  velmora::log::event(Level::Info, kTarget, "reconnect: " + url_text, {});
  std::vector<IpVersion> versions;
  auto kind = tunnel::parse_url_scheme(dead_url);
  if (kind && (*kind == tunnel::SchemeKind::Ring || *kind == tunnel::SchemeKind::Txt || *kind == tunnel::SchemeKind::Srv)) {
    versions.push_back(IpVersion::Both);
  } else {
    auto normalised = normalize_url_host(dead_url);
    if (!normalised) {
      CommonError e = CommonError::DynamicError{normalised.error()};
      emit_connect_error(url_text, IpVersion::Both, e);
      co_return velmora::err(e);
    }
    tunnel::Url lookup = *normalised;
    if (!lookup.port()) lookup.set_port(1000);
    Clock& clock = global_ctx_->clock();
    auto start = clock.now();
    auto resolve = [](tunnel::Url u) -> asio::awaitable<CommonResult<std::vector<tunnel::SocketAddr>>> {
      auto r = co_await tunnel::resolve_url_socket_addrs(u);
      co_return r;
    };
    auto addrs = co_await under_budget<std::vector<tunnel::SocketAddr>>(
        clock, "resolve", start, std::chrono::seconds(attempt_time_limit(dead_url)), resolve(lookup));
    if (!addrs) {
      emit_connect_error(url_text, IpVersion::Both, addrs.error());
      co_return velmora::err(addrs.error());
    }
    velmora::log::event(Level::Info, kTarget, "get ip from url done",
                        {{"addrs", tunnel::debug_string(*addrs)}, {"dead_url", url_text}});
    bool v4 = false;
    bool v6 = false;
    for (const auto& a : *addrs) {
      if (a.address().is_v4() && !v4) {
        v4 = true;
        versions.insert(versions.begin(), IpVersion::V4);
      } else if (a.address().is_v6() && !v6) {
        v6 = true;
        versions.push_back(IpVersion::V6);
      }
    }
  }
  CommonResult<ReconnResult> result =
      velmora::err(CommonError(CommonError::DynamicError{common::error_from_static_text("cannot get ip from url")}));
  for (IpVersion v : versions) {
    auto r = co_await reconnect_with_ip_version(dead_url, v);
    velmora::log::event(Level::Info, kTarget, "reconnect: " + url_text + " done, ret: " + outcome_text(r), {});
    if (r) co_return r;
    emit_connect_error(url_text, v, r.error());
    result = std::move(r);
  }
  co_return result;
}

asio::awaitable<void> ManualConnectorManager::run() {
  velmora::log::event(Level::Warn, kTarget, "conn_mgr_routine started", {});
  Clock& clock = global_ctx_->clock();
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = velmora::async::channel<Outcome>(100);
  velmora::async::ReapedTaskSet tasks(executor);
  auto next_tick = clock.now();
  // Null when the manager is not owned by a shared_ptr (a caller that keeps it on its stack outlives the attempts).
  std::shared_ptr<ManualConnectorManager> keep_alive = weak_from_this().lock();
  auto body = [](ManualConnectorManager* self, std::shared_ptr<ManualConnectorManager> keep, tunnel::Url url,
                 velmora::async::Sender<Outcome> results) -> asio::awaitable<void> {
    (void)keep;  // held by the frame until the attempt ends
    std::string key = url.to_string();
    auto r = co_await self->reconnect_url(std::move(url));
    (void)co_await results.send(std::move(r));
    self->finish_reconnecting(key);
  };
  while (true) {
    // The timer wins this race every second while nothing reconnects: the receive it cancels throws nothing.
    auto which = co_await velmora::async::select(clock.sleep_until(next_tick), rx.recv_or_cancelled());
    if (which.index() == 1) {
      if (!std::get<1>(which)) co_return;  // cancelled
      auto& received = *std::get<1>(which);
      if (received) {
        velmora::log::event(Level::Warn, kTarget, "reconn_tasks done, reconn result: Some(" + outcome_text(*received) + ")", {});
      }
      continue;
    }
    next_tick = velmora::async::next_tick(next_tick, kManualReconnectInterval);
    for (const auto& key : collect_dead_urls()) {
      std::optional<tunnel::Url> url;
      {
        std::lock_guard lock(data_->mutex);
        auto it = data_->connectors.find(key);
        if (it != data_->connectors.end()) url = it->second;
      }
      if (!url) continue;
      start_reconnecting(key);
      tasks.spawn(body(this, keep_alive, std::move(*url), tx), "connector_reconnect_tasks");
    }
    velmora::log::event(Level::Info, kTarget, "reconn_interval tick, done", {});
  }
}

}  // namespace tarnwick::connector
