#include "service/api/api_post.hpp"

#include <chrono>

#include "service/api/api_url.hpp"
#include "service/api/tcp_proxy.hpp"
#include "service/common/server_addresses.hpp"
#include "service/config/config.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

namespace service::api {

namespace {

using transport::IoError;
constexpr std::string_view kTarget = "service::api";

velmora::log::LogThrottle& fallback_throttle() {
  static velmora::log::LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}
velmora::log::LogThrottle& fallback_failed_throttle() {
  static velmora::log::LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}

// The count suffix of a throttled line, or none when the line is held back. Lines of other URLs always pass.
std::optional<std::string> throttled(bool heartbeat, velmora::log::LogThrottle& throttle,
                                     velmora::async::Clock& clock) {
  if (!heartbeat) return std::string();
  auto count = velmora::log::throttle_tick(throttle, clock.now());
  if (!count) return std::nullopt;
  return *count >= 2 ? " (x" + std::to_string(*count) + ")" : std::string();
}

velmora::Result<std::string, IoError> as_outcome(velmora::Result<DirectPostResult, IoError> direct) {
  if (!direct) return velmora::err(std::move(direct).error());
  return std::move(direct->body);
}

}  // namespace

asio::awaitable<velmora::Result<std::string, IoError>> post_api_request(std::string url, std::string body,
                                                                       std::string header_text, DirectPost direct,
                                                                       velmora::async::Clock& clock) {
  const bool websocket = config::Config::get_option("allow-websocket") == "Y";
  if (common::get_builtin_option("use-raw-tcp-for-api") == "Y" && !websocket && is_custom_api_server_url(url)) {
    co_return co_await post_via_tcp_proxy(std::move(url), std::move(body), std::move(header_text), clock);
  }
  auto outcome = co_await direct(url, body, header_text);
  if (outcome && outcome->status < 500) co_return std::move(outcome->body);
  if (websocket || !is_custom_api_server_url(url)) co_return as_outcome(std::move(outcome));

  const bool heartbeat = is_heartbeat_url(url);
  if (auto suffix = throttled(heartbeat, fallback_throttle(), clock)) {
    const std::string result = outcome ? "Ok(" + std::to_string(outcome->status) + ")"
                                       : "Err(" + velmora::quote_debug(outcome.error().message) + ")";
    VELMORA_LOG_WARN(kTarget, "HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy fallback{}", "POST",
                     url_for_log(url), result, *suffix);
  }
  auto proxied = co_await post_via_tcp_proxy(url, std::move(body), std::move(header_text), clock);
  if (proxied) co_return std::move(*proxied);
  if (auto suffix = throttled(heartbeat, fallback_failed_throttle(), clock)) {
    VELMORA_LOG_WARN(kTarget, "TCP proxy fallback also failed: {}{}", proxied.error().message, *suffix);
  }
  co_return as_outcome(std::move(outcome));
}

}  // namespace service::api
