// The HTTPS proxy's TLS ladder: which backend and certificate choice each attempt uses, and what is recorded.
#include "proxy_internal.hpp"
#include "service/transport/proxy.hpp"
#include "service/transport/tls.hpp"
#include "velmora/log/log.hpp"

namespace service::transport {

namespace {

constexpr std::string_view kLogModule = "rvk_common::proxy";

using Tunnel = std::pair<std::unique_ptr<BufferedStream>, asio::ip::tcp::endpoint>;

// One attempt: a new connection (unless `connected` is given), TLS with `config`, then CONNECT, all but the TCP
// connect under the timeout.
asio::awaitable<velmora::Result<Tunnel, ProxyError>> attempt(const Proxy& proxy, std::shared_ptr<TlsClientConfig> config,
                                                             asio::ip::tcp::endpoint proxy_address,
                                                             asio::ip::tcp::endpoint local, ProxyTarget target,
                                                             std::optional<asio::ip::tcp::socket> connected,
                                                             velmora::async::Clock& clock) {
  std::optional<asio::ip::tcp::socket> socket = std::move(connected);
  if (!socket) {
    auto made = co_await proxy.connect_tcp_timeout(proxy_address, local, clock);
    if (!made) co_return velmora::err(ProxyError::io_error(std::move(made).error()));
    socket.emplace(std::move(*made));
  }
  boost::system::error_code local_ec;
  const asio::ip::tcp::endpoint local_address = socket->local_endpoint(local_ec);
  if (local_ec) co_return velmora::err(ProxyError::io_error(os_error(local_ec)));
  const bool native = config->backend() == TlsType::NativeTls;
  auto tls = std::make_unique<TlsByteStream>(std::move(config), std::move(*socket));

  auto exchange = [](const Proxy& p, std::unique_ptr<TlsByteStream> stream, ProxyTarget to,
                     bool native_backend) -> asio::awaitable<velmora::Result<std::unique_ptr<BufferedStream>, ProxyError>> {
    auto shaken = co_await stream->handshake(p.host_text());
    if (!shaken) {
      IoError error = std::move(shaken).error();
      // A cancelled handshake is the time limit's business; other failures are the backend's own errors.
      if (native_backend && error.os_code != ECANCELED)
        co_return velmora::err(ProxyError::with_text(ProxyErrorKind::NativeTlsError, error.message));
      co_return velmora::err(ProxyError::io_error(std::move(error)));
    }
    co_return co_await p.http_connect(std::move(stream), to);
  };
  VELMORA_CO_TRY(auto buffered,
                 co_await detail::under_deadline(clock, proxy.timeout_ms, exchange(proxy, std::move(tls), target, native)));
  co_return Tunnel{std::move(buffered), local_address};
}

}  // namespace

asio::awaitable<velmora::Result<Tunnel, ProxyError>> Proxy::https_connect(
    const asio::ip::tcp::endpoint& proxy_address, const asio::ip::tcp::endpoint& local, const ProxyTarget& target,
    velmora::async::Clock& clock, std::optional<asio::ip::tcp::socket> first_connection) const {
  // The given connection serves the first attempt only; every later one connects anew.
  auto next_connection = [&first_connection] {
    std::optional<asio::ip::tcp::socket> taken = std::move(first_connection);
    first_connection.reset();
    return taken;
  };
  const std::string url = "https://" + endpoint.host;
  const std::optional<TlsType> cached_type = common::tls_cache_get_type(url);
  const std::optional<bool> first_accept = common::tls_cache_get_accept_invalid(url);

  if (cached_type == TlsType::Plain)
    co_return velmora::err(ProxyError::with_text(ProxyErrorKind::NativeTlsError,
                                                 "a plain connection is recorded for an HTTPS proxy"));

  auto native_attempt = [&](bool accept_invalid) -> asio::awaitable<velmora::Result<Tunnel, ProxyError>> {
    auto connector = native_tls_connector(accept_invalid);
    if (!connector) co_return velmora::err(ProxyError::with_text(ProxyErrorKind::NativeTlsError, connector.error().message));
    VELMORA_CO_TRY(Tunnel tunnel, co_await attempt(*this, std::move(*connector), proxy_address, local, target,
                                                   next_connection(), clock));
    common::tls_cache_upsert(url, TlsType::NativeTls, accept_invalid);
    co_return std::move(tunnel);
  };

  if (cached_type == TlsType::NativeTls) co_return co_await native_attempt(first_accept.value_or(false));

  const bool cached = cached_type.has_value();
  std::optional<bool> accept = first_accept;
  for (;;) {
    auto outcome = [&]() -> asio::awaitable<velmora::Result<Tunnel, ProxyError>> {
      auto config = tls_client_config(accept.value_or(false));
      if (!config) co_return velmora::err(ProxyError::io_error(std::move(config).error()));
      co_return co_await attempt(*this, std::move(*config), proxy_address, local, target, next_connection(), clock);
    };
    auto result = co_await outcome();
    if (result) {
      common::tls_cache_upsert(url, TlsType::BuiltinTls, accept.value_or(false));
      co_return result;
    }
    const std::string failure = result.error().message();
    if (!accept) {
      VELMORA_LOG_WARN(kLogModule, "HTTPS proxy {}: {} failed ({}), falling back to {} accepting invalid certificates",
                       host_text(), kBuiltinTlsLabel, failure, kBuiltinTlsLabel);
      accept = true;
      continue;
    }
    if (cached) {
      VELMORA_LOG_ERROR(kLogModule, "HTTPS proxy {}: {} failed: {}", host_text(), kBuiltinTlsLabel, failure);
      co_return result;
    }
    VELMORA_LOG_WARN(kLogModule, "HTTPS proxy {}: {} failed ({}), falling back to {}", host_text(), kBuiltinTlsLabel,
                     failure, kNativeTlsLabel);
    co_return co_await native_attempt(first_accept.value_or(false));
  }
}

}  // namespace service::transport
