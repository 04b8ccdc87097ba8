#pragma once
// The configured peer URLs the node keeps connected on its own. Once a second (the first check at once) the
// routine finds the configured URLs without a live connection and starts one reconnect task for each: resolve
// the host's families, then per family (IPv4 first) build the connector, connect, and hand the tunnel to the
// sink, all under one budget per family (20 s for http, https, txt, srv, ws, wss; 2 s otherwise).
//
// A configured URL is in exactly one of two sets: idle (`connectors`) or under reconnection (`reconnecting`).
// A URL found in the wrong set is logged at ERROR and the sets repaired; the routine never stops on it.
// Budgets run on the context's clock.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/connector/tunnel_sink.hpp"
#include "tarnwick/proto/messages.hpp"

namespace tarnwick::connector {

struct ReconnResult {
  std::string dead_url;
  std::uint32_t peer_id = 0;
  common::Uuid conn_id;
};
// `ReconnResult { dead_url: "tcp://...", peer_id: 7, conn_id: 01234567-... }`
std::string debug_string(const ReconnResult& result);

inline constexpr std::chrono::milliseconds kManualReconnectInterval{1000};

// Seconds a reconnect of `url` may take per address family.
int attempt_time_limit(const tunnel::Url& url);

// Reconnect attempts may outlive the routine that started them (a cancelled attempt resumes once its pending lookup
// or connect completes): a manager owned by a shared_ptr is kept alive by its attempts until they end.
class ManualConnectorManager : public std::enable_shared_from_this<ManualConnectorManager> {
 public:
  ManualConnectorManager(std::shared_ptr<global_ctx::GlobalCtx> global_ctx, std::weak_ptr<TunnelSink> sink);

  // Adds a configured URL (kept by its normalised text); a second add of the same text changes nothing.
  void add_connector(tunnel::Url url);
  CommonResult<void> add_connector_by_url(std::string_view text);
  // Asks for the URL's removal, applied at the next check; NotFound when the URL is not configured.
  CommonResult<void> remove_connector(const tunnel::Url& url);

  // Applies pending removals, then the configured URLs without a live connection, in text order.
  std::set<std::string> collect_dead_urls();
  // Every configured URL with its state: reconnecting ones first (descending text), then the others.
  std::vector<::api::instance::Connector> list_connectors();

  // The routine; runs until cancelled.
  boost::asio::awaitable<void> run();
  // One attempt for one URL (the routine's task body without the set moves).
  boost::asio::awaitable<CommonResult<ReconnResult>> reconnect_url(tunnel::Url dead_url);

 private:
  struct Data {
    std::mutex mutex;
    std::map<std::string, tunnel::Url> connectors;
    std::map<std::string, tunnel::Url> reconnecting;
    std::set<std::string> removed_urls;
  };

  boost::asio::awaitable<CommonResult<ReconnResult>> reconnect_with_ip_version(const tunnel::Url& dead_url,
                                                                               IpVersion version);
  void emit_connect_error(const std::string& url, IpVersion version, const CommonError& error);
  // Moves a URL between the two sets, repairing a broken invariant instead of failing.
  void start_reconnecting(const std::string& url);
  void finish_reconnecting(const std::string& url);

  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
  std::weak_ptr<TunnelSink> sink_;
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
};

}  // namespace tarnwick::connector
