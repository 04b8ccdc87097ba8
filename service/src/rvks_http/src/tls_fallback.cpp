#include "service/rvks_http/tls_fallback.hpp"

#include <chrono>

#include "service/api/api_url.hpp"
#include "service/config/config.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

namespace service::rvks_http {

namespace {

constexpr std::string_view kTarget = "service::rvks_http";

velmora::log::LogThrottle& accept_invalid_throttle() {
  static velmora::log::LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}
velmora::log::LogThrottle& native_throttle() {
  static velmora::log::LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}

// The count suffix of a warning, or none while its throttle holds it back; other URLs are never held back.
std::optional<std::string> warning_suffix(const std::string& url, velmora::log::LogThrottle& throttle) {
  if (!api::is_heartbeat_url(url)) return std::string();
  auto count = velmora::log::throttle_tick(throttle);
  if (!count) return std::nullopt;
  return *count > 1 ? " (x" + std::to_string(*count) + ")" : std::string();
}

std::string backend_library(TlsType type) {
  return type == TlsType::NativeTls ? "native TLS" : "built-in TLS";
}

}  // namespace

std::string tls_lookup_url(const std::string& url) {
  if (url.starts_with("ws://") || url.starts_with("http://")) {
    if (auto socks = config::Config::get_socks(); socks && socks->proxy.size() >= 8 && socks->proxy.starts_with("https://")) {
      return socks->proxy;
    }
  }
  return url;
}

HttpClient create_probed_http_client(const std::string& request_url, const std::string& tls_url, TlsType backend,
                                     bool backend_cached, std::optional<bool> accept_invalid,
                                     std::optional<bool> initial_accept_invalid) {
  HttpClient client = create_http_client(backend, accept_invalid.value_or(false));
  if (backend_cached && initial_accept_invalid) return client;
  velmora::http::Request head;
  head.url = request_url;
  head.method = "HEAD";
  auto probed = send(client, head);
  const char* name = common::tls_type_name(backend);
  if (probed) {
    VELMORA_LOG_INFO(kTarget, "Successfully connected to server {} with {}", tls_url, name);
    common::tls_cache_upsert(tls_url, backend, accept_invalid.value_or(false));
    return client;
  }
  const std::string& error = probed.error().message;
  if (!probed.error().connection_failure) {
    VELMORA_LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", tls_url, name, error);
    return client;
  }
  if (backend == TlsType::BuiltinTls && !accept_invalid) {
    VELMORA_LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}; accepting invalid certificates next",
                     tls_url, backend_library(backend), error);
    return create_probed_http_client(request_url, tls_url, TlsType::BuiltinTls, backend_cached, true,
                                     initial_accept_invalid);
  }
  if (backend == TlsType::BuiltinTls && !backend_cached) {
    VELMORA_LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}; trying native TLS next", tls_url,
                     backend_library(backend), error);
    return create_probed_http_client(request_url, tls_url, TlsType::NativeTls, false, initial_accept_invalid,
                                     initial_accept_invalid);
  }
  if (backend == TlsType::NativeTls && !accept_invalid) {
    VELMORA_LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}; accepting invalid certificates next",
                     tls_url, backend_library(backend), error);
    return create_probed_http_client(request_url, tls_url, TlsType::NativeTls, backend_cached, true,
                                     initial_accept_invalid);
  }
  VELMORA_LOG_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", tls_url, name, error);
  return client;
}

boost::asio::awaitable<velmora::Result<velmora::http::Response, HttpError>> post_json_with_tls_fallback(
    std::string body, std::string request_url, std::string header_text, std::string tls_url,
    std::optional<TlsType> backend, std::optional<bool> accept_invalid, std::optional<bool> initial_accept_invalid) {
  const TlsType tried = backend.value_or(TlsType::BuiltinTls);
  HttpClient client = create_http_client_async(tried, accept_invalid.value_or(false));
  velmora::http::Request request;
  request.url = request_url;
  request.method = "POST";
  if (auto at = header_text.find(": "); at != std::string::npos && header_text.find(": ", at + 2) == std::string::npos) {
    request.headers.push_back(header_text);
  }
  request.headers.push_back("Content-Type: application/json");
  request.body = body;
  auto response = co_await send_async(client, std::move(request));
  if (backend && accept_invalid) {
    if (response) common::tls_cache_upsert(tls_url, *backend, *accept_invalid);
    co_return response;
  }
  if (response) {
    common::tls_cache_upsert(tls_url, tried, accept_invalid.value_or(false));
    co_return response;
  }
  if (!response.error().connection_failure) co_return response;
  const std::string error = response.error().message;
  if (!accept_invalid) {
    if (auto suffix = warning_suffix(request_url, accept_invalid_throttle())) {
      VELMORA_LOG_WARN(kTarget, "HTTP request failed: {}, try again, danger accept invalid cert{}", error, *suffix);
    }
    co_return co_await post_json_with_tls_fallback(std::move(body), std::move(request_url), std::move(header_text),
                                                   std::move(tls_url), backend, true, initial_accept_invalid);
  }
  if (auto suffix = warning_suffix(request_url, native_throttle())) {
    VELMORA_LOG_WARN(kTarget, "HTTP request failed: {}, try again with native TLS{}", error, *suffix);
  }
  co_return co_await post_json_with_tls_fallback(std::move(body), std::move(request_url), std::move(header_text),
                                                 std::move(tls_url), TlsType::NativeTls, initial_accept_invalid,
                                                 initial_accept_invalid);
}

boost::asio::awaitable<velmora::Result<api::DirectPostResult, transport::IoError>> post_request_direct(
    std::string url, std::string body, std::string header_text) {
  const std::string tls_url = tls_lookup_url(url);
  const auto backend = common::tls_cache_get_type(tls_url);
  const auto accept_invalid = common::tls_cache_get_accept_invalid(tls_url);
  auto response = co_await post_json_with_tls_fallback(std::move(body), url, std::move(header_text), tls_url, backend,
                                                       accept_invalid, accept_invalid);
  if (!response) {
    co_return velmora::err(transport::io_error(transport::IoErrorKind::Other, response.error().message));
  }
  co_return api::DirectPostResult{static_cast<std::uint16_t>(response->status), velmora::to_utf8_lossy(response->body)};
}

}  // namespace service::rvks_http
