// The WebSocket connect: one attempt's TCP, TLS and upgrade under its time limit, and the chain of fallbacks
// between TLS backends and certificate choices.
#include <boost/asio/this_coro.hpp>

#include "service/transport/deadline.hpp"
#include "service/transport/resolve.hpp"
#include "service/transport/websocket.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/url.hpp"
#include "websocket_connection.hpp"

namespace service::transport {

namespace {

constexpr std::string_view kLogModule = "rvk_common::websocket";

using detail::BeastConnection;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct AttemptError {
  IoError error;
  std::optional<unsigned> http_status;  // the upgrade was answered with another status
  bool timed_out = false;
};

AttemptError attempt_error(IoError error) { return AttemptError{std::move(error), std::nullopt, false}; }

// URL texts in logs and errors lose any user information.
std::string shown_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authority_end = url.find_first_of("/?#\\", scheme + 3);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < scheme) return std::string(url);
  return std::string(url.substr(0, scheme + 3)) + std::string(url.substr(at + 1));
}

template <class Connection>
asio::awaitable<velmora::Result<void, AttemptError>> upgrade(Connection& connection, const WebSocketEndpoint& endpoint) {
  auto& ws = connection.ws();
  // Exactly these five fields, in this order (Beast's own fields and their order are replaced).
  ws.set_option(websocket::stream_base::decorator([host = endpoint.host_field](websocket::request_type& request) {
    const std::string key(request[boost::beast::http::field::sec_websocket_key]);
    for (auto it = request.begin(); it != request.end();) it = request.erase(it);
    request.insert(boost::beast::http::field::host, host);
    request.insert(boost::beast::http::field::connection, "Upgrade");
    request.insert(boost::beast::http::field::upgrade, "websocket");
    request.insert(boost::beast::http::field::sec_websocket_version, "13");
    request.insert(boost::beast::http::field::sec_websocket_key, key);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, endpoint.host_field, endpoint.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return velmora::Result<void, AttemptError>{};
  if (ec == websocket::error::upgrade_declined) {
    const unsigned status = response.result_int();
    std::string text = "HTTP error: " + std::to_string(status);
    if (!response.reason().empty()) text += " " + std::string(response.reason());
    co_return velmora::err(AttemptError{io_error(IoErrorKind::Other, std::move(text)), status, false});
  }
  co_return velmora::err(attempt_error(io_error(IoErrorKind::Other, ec.message())));
}

// TCP to each resolved address in turn; Nagle's algorithm stays on.
asio::awaitable<velmora::Result<tcp::socket, AttemptError>> connect_tcp(const WebSocketEndpoint& endpoint) {
  auto executor = co_await asio::this_coro::executor;
  auto addresses = co_await resolve(endpoint.host, endpoint.port);
  if (!addresses) co_return velmora::err(attempt_error(std::move(addresses).error()));
  if (addresses->empty())
    co_return velmora::err(attempt_error(io_error(IoErrorKind::Other, "could not resolve to any address")));
  IoError last;
  for (const auto& address : *addresses) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    last = os_error(ec);
  }
  co_return velmora::err(attempt_error(std::move(last)));
}

asio::awaitable<velmora::Result<std::unique_ptr<WebSocketConnection>, AttemptError>> connect_unbounded(
    WebSocketEndpoint endpoint, std::shared_ptr<TlsClientConfig> tls) {
  if (endpoint.scheme != "ws" && endpoint.scheme != "wss")
    co_return velmora::err(attempt_error(io_error(IoErrorKind::InvalidInput, "URL error: URL scheme not supported")));
  VELMORA_CO_TRY(tcp::socket socket, co_await connect_tcp(endpoint));
  if (endpoint.scheme == "ws" || !tls) {
    auto connection = std::make_unique<BeastConnection<tcp::socket>>(std::move(socket));
    VELMORA_CO_TRY_VOID(co_await upgrade(*connection, endpoint));
    co_return std::unique_ptr<WebSocketConnection>(std::move(connection));
  }
  auto connection = std::make_unique<BeastConnection<TlsSocket>>(std::move(socket), tls->context());
  TlsSocket& layer = connection->ws().next_layer();
  auto prepared = prepare_tls_client(layer, *tls, endpoint.host);
  if (!prepared) co_return velmora::err(attempt_error(std::move(prepared).error()));
  auto [ec] = co_await layer.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return velmora::err(attempt_error(tls_handshake_error(ec, layer)));
  VELMORA_CO_TRY_VOID(co_await upgrade(*connection, endpoint));
  if (tls->accepts_invalid()) warn_unverified_connection(endpoint.host, *tls);
  co_return std::unique_ptr<WebSocketConnection>(std::move(connection));
}

asio::awaitable<velmora::Result<std::unique_ptr<WebSocketConnection>, AttemptError>> connect_once(
    WebSocketEndpoint endpoint, std::shared_ptr<TlsClientConfig> tls, std::uint64_t timeout_ms,
    velmora::async::Clock& clock) {
  auto limit = deadline_limit(clock, timeout_ms);
  if (!limit) co_return co_await connect_unbounded(std::move(endpoint), std::move(tls));
  const velmora::async::MonoTime deadline = clock.now() + *limit;
  auto outcome = co_await velmora::async::timeout(clock, *limit, connect_unbounded(std::move(endpoint), std::move(tls)));
  // The attempt cut off by the limit ends with a failure of its own (a cancelled read or handshake): once the
  // deadline has passed, any failure is the time-out.
  if (!outcome || (!*outcome && clock.now() >= deadline))
    co_return velmora::err(AttemptError{deadline_elapsed(), std::nullopt, true});
  co_return std::move(*outcome);
}

bool is_true(const AcceptInvalid& accept) { return accept.value_or(false); }

}  // namespace

velmora::Result<WebSocketEndpoint, WebSocketUrlError> parse_websocket_url(std::string_view url) {
  auto parsed = velmora::net::Url::parse(url);
  if (!parsed) return velmora::err(WebSocketUrlError{true, "URL error: " + velmora::net::error_text(parsed.error())});
  const auto scheme_end = url.find("://");
  auto host = parsed->host_str();
  if (scheme_end == std::string_view::npos || !host)
    return velmora::err(WebSocketUrlError{true, "URL error: No host name in the URL"});
  if (host->empty()) return velmora::err(WebSocketUrlError{true, "URL error: URL contains empty host name"});
  // Port 0 reaches nothing: an address error, as for the framed stream and the proxies.
  if (parsed->port() == std::uint16_t{0}) return velmora::err(WebSocketUrlError{true, "URL error: invalid port number"});

  WebSocketEndpoint endpoint;
  endpoint.scheme = parsed->scheme();
  // The "Host" field is the authority as written; the parser above refused what cannot stand in a URL, and
  // nothing that could end a line of the request gets through here either.
  std::string_view authority = url.substr(scheme_end + 3);
  // A backslash ends the authority as "/" does (both schemes are special to the URL parser): an "@" after it is
  // the path's, and the field must name the host that is connected to.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7f) return velmora::err(WebSocketUrlError{true, "URL error: invalid character in the host"});
  }
  endpoint.host_field = std::string(authority);
  endpoint.host = *host;
  if (parsed->host_kind() == velmora::net::HostKind::Ipv6) endpoint.host = host->substr(1, host->size() - 2);
  endpoint.port = parsed->port_or_known_default().value_or(0);
  endpoint.target = parsed->has_opaque_path() ? "/" : parsed->path();
  if (endpoint.target.empty()) endpoint.target = "/";
  if (parsed->query()) endpoint.target += "?" + *parsed->query();
  if (endpoint.scheme != "ws" && endpoint.scheme != "wss")
    return velmora::err(WebSocketUrlError{false, "URL error: URL scheme not supported"});
  return endpoint;
}

asio::awaitable<velmora::Result<std::unique_ptr<WebSocketConnection>, IoError>> WebSocketTransport::connect_with_fallback(
    std::string url, std::uint64_t timeout_ms, TlsType type, AcceptInvalid accept, AcceptInvalid initial_accept,
    bool type_from_cache, velmora::async::Clock& clock) {
  auto endpoint = parse_websocket_url(url);
  if (!endpoint && endpoint.error().at_once)
    co_return velmora::err(io_error(IoErrorKind::InvalidInput, endpoint.error().text));
  const std::string shown = shown_url(url);

  for (;;) {
    std::shared_ptr<TlsClientConfig> tls;
    if (type == TlsType::NativeTls) {
      auto connector = native_tls_connector(is_true(accept));
      if (!connector) co_return velmora::err(std::move(connector).error());
      tls = std::move(*connector);
    } else if (type == TlsType::BuiltinTls) {
      auto config = tls_client_config(is_true(accept));
      if (!config) {
        VELMORA_LOG_WARN(kLogModule, "Failed to get client config: {}, fallback to default connector",
                         config.error().message);
        tls = default_tls_connector();
      } else {
        tls = std::move(*config);
      }
    } else if (endpoint && endpoint->scheme == "wss") {
      co_return velmora::err(io_error(IoErrorKind::InvalidInput, "a wss:// URL is never connected without TLS"));
    }

    // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
    velmora::Result<std::unique_ptr<WebSocketConnection>, AttemptError> result =
        velmora::err(attempt_error(io_error(IoErrorKind::InvalidInput, endpoint ? "" : endpoint.error().text)));
    if (endpoint) result = co_await connect_once(*endpoint, tls, timeout_ms, clock);
    if (result) {
      common::tls_cache_upsert(url, type, is_true(accept));
      co_return std::move(*result);
    }
    const AttemptError& failure = result.error();
    if (failure.timed_out) co_return velmora::err(failure.error);
    const std::string& e = failure.error.message;

    if (type == TlsType::NativeTls && !accept) {
      VELMORA_LOG_WARN(kLogModule, "WebSocket connection with {} failed, try accept invalid certs: {}, {}",
                       kNativeTlsLabel, shown, e);
      accept = true;
      continue;
    }
    if (type == TlsType::BuiltinTls && !accept) {
      VELMORA_LOG_WARN(kLogModule, "WebSocket connection with {} failed, try accept invalid certs: {}, {}",
                       kBuiltinTlsLabel, shown, e);
      accept = true;
      continue;
    }
    if (type == TlsType::BuiltinTls && !type_from_cache) {
      VELMORA_LOG_WARN(kLogModule, "WebSocket connection with {} failed, try {}: {}, {}", kBuiltinTlsLabel,
                       kNativeTlsLabel, shown, e);
      type = TlsType::NativeTls;
      accept = initial_accept;
      continue;
    }
    VELMORA_LOG_ERROR(kLogModule, "WebSocket connection failed with tls_type {}: {}, {}", tls_type_name(type), shown, e);
    if (failure.http_status && *failure.http_status >= 300 && *failure.http_status <= 399) {
      co_return velmora::err(io_error(
          IoErrorKind::Other, "WebSocket connection failed (" + e + "). The server may not support WebSocket."));
    }
    co_return velmora::err(io_error(IoErrorKind::Other, "WebSocket error: " + e));
  }
}

asio::awaitable<velmora::Result<WebSocketTransport, IoError>> WebSocketTransport::connect_tls(
    std::string url, std::uint64_t timeout_ms, velmora::async::Clock& clock) {
  std::optional<TlsType> type = common::tls_cache_get_type(url);
  // A "wss://" host is never reached without TLS, whatever the cache says.
  if (type == TlsType::Plain && !url.starts_with("ws://") && !url.starts_with("http://")) type.reset();
  const AcceptInvalid accept = common::tls_cache_get_accept_invalid(url);
  VELMORA_CO_TRY(auto connection, co_await connect_with_fallback(url, timeout_ms, type.value_or(TlsType::BuiltinTls),
                                                                 accept, accept, type.has_value(), clock));
  VELMORA_CO_TRY(tcp::endpoint peer, connection->peer_address());
  co_return WebSocketTransport(std::move(connection), peer, timeout_ms, clock);
}

}  // namespace service::transport
