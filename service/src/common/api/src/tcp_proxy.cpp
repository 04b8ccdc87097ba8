#include "service/api/tcp_proxy.hpp"

#include <chrono>

#include "service/api/api_url.hpp"
#include "service/api/secure_stream.hpp"
#include "service/config/config.hpp"
#include "service/rendezvous/connect_stream.hpp"
#include "service/transport/deadline.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"
#include "velmora/net/url.hpp"

namespace service::api {

namespace {

using protocol::HttpHeaderPair;
using protocol::RendezvousMessage;
using protocol::TcpProxyHttpRequest;
using protocol::TcpProxyHttpResponse;
using transport::IoError;
using transport::IoErrorKind;

constexpr std::string_view kTarget = "service::api";
constexpr uint64_t kConnectMs = 18000;
constexpr uint64_t kWholeRequestMs = 36000;

IoError failure(std::string text) { return transport::io_error(IoErrorKind::Other, std::move(text)); }

velmora::log::LogThrottle& heartbeat_throttle() {
  static velmora::log::LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}

void log_sending(std::string_view method, const std::string& url, std::string_view path, const std::string& address,
                 velmora::async::Clock& clock) {
  if (!is_heartbeat_url(url)) {
    VELMORA_LOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}", method, path, address);
    return;
  }
  auto count = velmora::log::throttle_tick(heartbeat_throttle(), clock.now());
  if (!count) return;
  if (*count >= 2) {
    VELMORA_LOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {} (x{})", method, path, address, *count);
  } else {
    VELMORA_LOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}", method, path, address);
  }
}

// Connect, key exchange, request and answer; the stream is dropped when this returns.
asio::awaitable<velmora::Result<TcpProxyHttpResponse, IoError>> exchange(std::string address,
                                                                        TcpProxyHttpRequest request,
                                                                        velmora::async::Clock& clock) {
  // Values are named before each co_await: GCC 12 may destroy a temporary of a co_await operand twice.
  VELMORA_CO_TRY(auto stream, co_await rendezvous::connect_stream(address, kConnectMs, clock));
  std::string key = get_rendezvous_key();
  VELMORA_CO_TRY_VOID(co_await secure_rendezvous_stream(stream, std::move(key), clock));
  const RendezvousMessage outgoing{std::move(request)};
  VELMORA_CO_TRY_VOID(co_await stream.send(outgoing));
  auto next = co_await stream.next();
  if (!next) {
    // The errno stays: a read cut off by the request's limit is reported as that time-out.
    IoError error = failure("TCP proxy read error: " + next.error().message);
    error.os_code = next.error().os_code;
    co_return velmora::err(std::move(error));
  }
  if (!next->has_value()) co_return velmora::err(failure("TCP proxy connection closed without response"));
  auto message = RendezvousMessage::parse_from_bytes(**next);
  if (!message) co_return velmora::err(transport::io_error(IoErrorKind::InvalidData, message.error().message));
  auto response = message->take<TcpProxyHttpResponse>();
  if (!response) co_return velmora::err(failure("Unexpected response from TCP proxy"));
  co_return std::move(*response);
}

}  // namespace

std::vector<HttpHeaderPair> tcp_proxy_headers(std::string_view header_text) {
  std::optional<HttpHeaderPair> caller;
  if (auto at = header_text.find(": "); at != std::string_view::npos) {
    std::string_view value = header_text.substr(at + 2);
    if (value.find(": ") == std::string_view::npos) {
      caller = HttpHeaderPair::of(std::string(header_text.substr(0, at)), std::string(value));
    }
  }
  if (caller && velmora::equal_ignoring_ascii_case(caller->name, "content-type")) return {std::move(*caller)};
  std::vector<HttpHeaderPair> headers{HttpHeaderPair::of("Content-Type", "application/json")};
  if (caller) headers.push_back(std::move(*caller));
  return headers;
}

velmora::Result<std::string, IoError> tcp_proxy_request_path(std::string_view url) {
  auto parsed = velmora::net::Url::parse(url);
  if (!parsed) {
    return velmora::err(transport::io_error(IoErrorKind::InvalidInput, velmora::net::error_text(parsed.error())));
  }
  std::string path = parsed->path();
  if (parsed->query()) path += "?" + *parsed->query();
  return path;
}

asio::awaitable<velmora::Result<TcpProxyHttpResponse, IoError>> http_request_via_tcp_proxy(
    std::string method, std::string url, velmora::Bytes body, std::vector<HttpHeaderPair> headers,
    velmora::async::Clock& clock) {
  std::string address = config::Config::get_rendezvous_server();
  if (address.empty()) co_return velmora::err(failure("No rendezvous server configured for TCP proxy"));
  address = rendezvous::add_rendezvous_port(address);
  VELMORA_CO_TRY(std::string path, tcp_proxy_request_path(url));
  log_sending(method, url, velmora::net::Url::parse(url)->path(), address, clock);

  TcpProxyHttpRequest request;
  request.method = velmora::ascii_upper(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body = protocol::SharedBytes::copy_of(body);
  auto exchanged = exchange(std::move(address), std::move(request), clock);
  co_return co_await transport::with_deadline(clock, kWholeRequestMs, std::move(exchanged));
}

asio::awaitable<velmora::Result<std::string, IoError>> post_via_tcp_proxy(std::string url, std::string body,
                                                                          std::string header_text,
                                                                          velmora::async::Clock& clock) {
  velmora::Bytes bytes(body.begin(), body.end());
  std::string method = "POST";
  std::vector<HttpHeaderPair> headers = tcp_proxy_headers(header_text);
  VELMORA_CO_TRY(auto response, co_await http_request_via_tcp_proxy(std::move(method), std::move(url),
                                                                    std::move(bytes), std::move(headers), clock));
  if (!response.error.empty()) co_return velmora::err(failure("TCP proxy error: " + response.error));
  const auto span = response.body.span();
  co_return velmora::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(span.data()), span.size()));
}

}  // namespace service::api
