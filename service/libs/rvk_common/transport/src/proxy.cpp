#include "service/transport/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy_internal.hpp"
#include "service/transport/address.hpp"
#include "service/transport/deadline.hpp"
#include "service/transport/resolve.hpp"
#include "service/transport/socks5.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/url.hpp"

namespace service::transport {

namespace {

constexpr std::string_view kLogModule = "rvk_common::proxy";
constexpr size_t kMaxResponseHead = 4096;
constexpr size_t kMaxResponseFields = 16;

using velmora::net::HostKind;
using velmora::net::Url;
using velmora::net::UrlParseError;

ProxyError url_error(UrlParseError error) {
  return ProxyError::with_text(ProxyErrorKind::UrlParseScheme, std::string(velmora::net::reason_text(error)));
}

// A setting shown in an error: whatever stands before an "@" goes, since it may be user information.
std::string without_user_info(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto scheme_end = text.find(':');
  if (scheme_end == std::string_view::npos || scheme_end > at) return std::string(text.substr(at + 1));
  size_t keep = scheme_end + 1;
  if (text.substr(keep, 2) == "//") keep += 2;
  return std::string(text.substr(0, keep)) + std::string(text.substr(at + 1));
}

// The host and port part of a parsed URL as its serialisation holds it.
std::string host_and_port(const Url& url) {
  std::string text = url.host_str().value_or("");
  if (url.port()) text += ":" + std::to_string(*url.port());
  return text;
}

}  // namespace

std::pair<std::string, std::optional<std::uint16_t>> detail::split_address_text(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string_view::npos) {
      host = text.substr(1, close - 1);
      if (text.substr(close + 1).starts_with(':')) port = text.substr(close + 2);
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::optional<std::uint16_t> port_number;
  if (!port.empty()) port_number = parse_port(port);
  return {std::string(host), port_number};
}

namespace {

asio::awaitable<velmora::Result<void, IoError>> connect_socket(asio::ip::tcp::socket& socket,
                                                               asio::ip::tcp::endpoint target) {
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return velmora::err(os_error(ec));
  co_return velmora::Result<void, IoError>{};
}


}  // namespace

velmora::Result<ProxyTarget, ProxyError> parse_proxy_target(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ')
      return velmora::err(ProxyError::with_text(ProxyErrorKind::TargetParseError,
                                                "control character or space in " + velmora::quote_debug(text)));
  }
  auto address = split_host_port(text);
  if (!address) return velmora::err(ProxyError::with_text(ProxyErrorKind::TargetParseError, std::string(text)));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address->host, ec);
  ProxyTarget target;
  target.port = address->port;
  // Brackets hold an IPv6 literal and nothing else; an unbracketed IPv6 literal is split at its last ":" as the
  // direct connect does.
  const bool bracketed = text.starts_with('[');
  if (!ec && (!bracketed || ip.is_v6())) {
    target.host = ip;
  } else if (bracketed) {
    return velmora::err(ProxyError::with_text(ProxyErrorKind::TargetParseError, std::string(text)));
  } else {
    // An IPv6 literal is written in brackets; a name never holds ":" or brackets.
    if (address->host.find_first_of(":[]") != std::string::npos)
      return velmora::err(ProxyError::with_text(ProxyErrorKind::TargetParseError, std::string(text)));
    target.host = address->host;
  }
  return target;
}

std::string connect_host_text(const ProxyTarget& target) {
  if (const auto* ip = std::get_if<asio::ip::address>(&target.host)) {
    return ip->is_v6() ? "[" + ip->to_string() + "]" : ip->to_string();
  }
  return std::get<std::string>(target.host);
}

velmora::Result<Proxy, ProxyError> Proxy::parse_url(std::string_view setting, std::uint64_t timeout_ms) {
  return parse_url(setting, timeout_ms, resolve_blocking);
}

velmora::Result<Proxy, ProxyError> Proxy::parse_url(std::string_view setting, std::uint64_t timeout_ms,
                                                    const NameResolver& resolve_name) {
  auto parsed = Url::parse(setting);
  if (!parsed) {
    // A bare "address:port" is no URL; read it as a SOCKS5 proxy.
    parsed = Url::parse("socks5://" + std::string(setting));
    if (!parsed) return velmora::err(url_error(parsed.error()));
  }
  const Url& url = *parsed;
  if (url.host_kind() == HostKind::None)
    return velmora::err(ProxyError::with_text(ProxyErrorKind::UrlBadScheme, without_user_info(url.as_str())));
  // Port 0 reaches nothing: refused like any other port the URL cannot carry.
  if (url.port() == std::uint16_t{0}) return velmora::err(url_error(UrlParseError::InvalidPort));

  Proxy proxy;
  proxy.timeout_ms = timeout_ms;
  const std::string& scheme = url.scheme();
  if (scheme == "http" || scheme == "https") {
    proxy.endpoint.kind = scheme == "http" ? config::Proxy::Kind::Http : config::Proxy::Kind::Https;
    proxy.endpoint.host = host_and_port(url);
  } else if (scheme == "socks5") {
    proxy.endpoint.kind = config::Proxy::Kind::Socks5;
    const std::uint16_t port = url.port().value_or(1080);
    std::string host = url.host_str().value_or("");
    if (url.host_kind() == HostKind::Ipv6) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      auto found = resolve_name(host, port);
      if (!found) return velmora::err(ProxyError::io_error(std::move(found).error()));
      if (found->empty()) return velmora::err(url_error(UrlParseError::EmptyHost));
      ip = found->front().address();
    }
    proxy.endpoint.socket_address = ip.to_string();
    proxy.endpoint.socket_port = port;
  } else {
    return velmora::err(ProxyError::with_text(ProxyErrorKind::UrlBadScheme, scheme));
  }
  if (!url.password().empty()) {
    // The URL keeps user information percent-encoded; the proxy must be sent what the user typed.
    config::proxy_set_credentials(proxy.endpoint, velmora::net::percent_decode(url.username()),
                                  velmora::net::percent_decode(url.password()));
  }
  return proxy;
}

std::string Proxy::host_text() const {
  if (endpoint.kind == config::Proxy::Kind::Socks5) return endpoint.socket_address;
  return detail::split_address_text(endpoint.host).first;
}

std::string Proxy::debug() const {
  std::string kind_and_address;
  switch (endpoint.kind) {
    case config::Proxy::Kind::Http: kind_and_address = "Http(" + velmora::quote_debug(endpoint.host) + ")"; break;
    case config::Proxy::Kind::Https: kind_and_address = "Https(" + velmora::quote_debug(endpoint.host) + ")"; break;
    case config::Proxy::Kind::Socks5:
      kind_and_address = "Socks5(" + config::url_authority_with_default_port(endpoint) + ")";
      break;
  }
  return "Proxy { endpoint: " + kind_and_address +
         ", credentials: " + (endpoint.credentials ? "Some(<hidden>)" : "None") +
         ", timeout: " + std::to_string(timeout_ms) + " }";
}

asio::awaitable<velmora::Result<asio::ip::tcp::endpoint, ProxyError>> Proxy::resolve_target() const {
  VELMORA_LOG_TRACE(kLogModule, "Resolving socket address");
  if (endpoint.kind == config::Proxy::Kind::Socks5) {
    co_return asio::ip::tcp::endpoint(asio::ip::make_address(endpoint.socket_address), endpoint.socket_port);
  }
  auto [host, port] = detail::split_address_text(endpoint.host);
  const std::uint16_t default_port = endpoint.kind == config::Proxy::Kind::Http ? 80 : 443;
  auto found = co_await resolve(host, port.value_or(default_port));
  if (!found) co_return velmora::err(ProxyError::io_error(std::move(found).error()));
  if (found->empty()) co_return velmora::err(ProxyError::with_text(ProxyErrorKind::AddressResolutionFailed, endpoint.host));
  co_return found->front();
}

asio::awaitable<velmora::Result<asio::ip::tcp::socket, IoError>> Proxy::connect_tcp_timeout(
    const asio::ip::tcp::endpoint& proxy_address, const asio::ip::tcp::endpoint& local,
    velmora::async::Clock& clock) const {
  auto executor = co_await asio::this_coro::executor;
  VELMORA_CO_TRY(asio::ip::tcp::socket socket, new_reusable_socket(executor, local));
  VELMORA_CO_TRY_VOID(co_await with_deadline(clock, timeout_ms, connect_socket(socket, proxy_address)));
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

asio::awaitable<velmora::Result<std::unique_ptr<BufferedStream>, ProxyError>> Proxy::http_connect(
    std::unique_ptr<ByteStream> connection, const ProxyTarget& target) const {
  auto stream = std::make_unique<BufferedStream>(std::move(connection));
  {
    const std::string request = config::build_http_connect_request(endpoint, connect_host_text(target), target.port);
    auto written = co_await write_all(*stream, velmora::bytes_of(request));
    if (!written) co_return velmora::err(ProxyError::io_error(std::move(written).error()));
  }
  std::string text;
  for (;;) {
    // A line is read whole as long as it ends within a buffer's reach of the limit (the error then gives the
    // text's real length); one that does not end there is cut, so a proxy cannot make the text grow without end.
    constexpr size_t kLineLimit = kMaxResponseHead + BufferedStream::kCapacity;
    auto n = co_await stream->read_line(text, kLineLimit);
    if (!n) co_return velmora::err(ProxyError::io_error(std::move(n).error()));
    if (*n == 0) co_return velmora::err(ProxyError::unit(ProxyErrorKind::EndOfFile));
    // A line that is no UTF-8 fails its read, before the length is looked at. A line cut at the limit may stop
    // inside a character: only a fault within the bytes read counts then.
    const auto fault = velmora::first_utf8_fault(text);
    if (fault && (fault->error_len || text.size() <= kLineLimit))
      co_return velmora::err(
          ProxyError::io_error(io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    if (text.size() > kMaxResponseHead)
      co_return velmora::err(ProxyError::with_number(ProxyErrorKind::MaximumResponseHeaderLengthExceeded, text.size()));
    if (text.size() >= 4 && text.ends_with("\r\n\r\n")) break;
  }
  auto head = parse_http_response_head(text, kMaxResponseFields);
  if (!head) co_return velmora::err(ProxyError::http_parse(head.error()));
  if (!head->code) co_return velmora::err(ProxyError::unit(ProxyErrorKind::NoHttpCode));
  if (*head->code != 200) co_return velmora::err(ProxyError::with_number(ProxyErrorKind::HttpCode200, *head->code));
  co_return std::move(stream);
}

asio::awaitable<velmora::Result<FramedStream, ProxyError>> connect_through_proxy(
    const config::Socks5Server& settings, std::string_view target_text, std::optional<asio::ip::tcp::endpoint> local,
    std::uint64_t timeout_ms, velmora::async::Clock& clock) {
  VELMORA_CO_TRY(ProxyTarget target, parse_proxy_target(target_text));
  VELMORA_CO_TRY(Proxy proxy, Proxy::parse_url(settings.proxy, timeout_ms));
  if (!settings.username.empty() && !settings.password.empty())
    config::proxy_set_credentials(proxy.endpoint, settings.username, settings.password);
  VELMORA_CO_TRY(asio::ip::tcp::endpoint proxy_address, co_await proxy.resolve_target());
  const asio::ip::tcp::endpoint from =
      local ? *local
            : asio::ip::tcp::endpoint(proxy_address.address().is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), 0);

  auto socket = co_await proxy.connect_tcp_timeout(proxy_address, from, clock);
  if (!socket) co_return velmora::err(ProxyError::io_error(std::move(socket).error()));
  boost::system::error_code local_ec;
  const asio::ip::tcp::endpoint local_address = socket->local_endpoint(local_ec);
  if (local_ec) co_return velmora::err(ProxyError::io_error(os_error(local_ec)));

  // An HTTPS proxy: this connection carries the first attempt of its TLS ladder, each later attempt connects anew.
  // A proxy that cannot be reached has failed here already, before any fallback.
  if (proxy.endpoint.kind == config::Proxy::Kind::Https) {
    VELMORA_CO_TRY(auto tunnel, co_await proxy.https_connect(proxy_address, from, target, clock, std::move(*socket)));
    co_return FramedStream(std::move(tunnel.first), tunnel.second, clock);
  }
  auto connection = std::make_unique<TcpByteStream>(std::move(*socket));

  std::unique_ptr<ByteStream> tunnel;
  if (proxy.endpoint.kind == config::Proxy::Kind::Http) {
    VELMORA_CO_TRY(auto buffered,
                   co_await detail::under_deadline(clock, timeout_ms, proxy.http_connect(std::move(connection), target)));
    tunnel = std::move(buffered);
  } else {
    std::optional<Socks5Credentials> credentials;
    if (proxy.endpoint.credentials)
      credentials = Socks5Credentials{proxy.endpoint.credentials->username, proxy.endpoint.credentials->password};
    Socks5Target socks_target{target.host, target.port};
    auto handshake = [](ByteStream& stream, Socks5Target to, std::optional<Socks5Credentials> with)
        -> asio::awaitable<velmora::Result<bool, ProxyError>> {
      auto bound = co_await socks5_connect(stream, to, with);
      if (!bound) co_return velmora::err(ProxyError::io_error(std::move(bound).error()));
      co_return true;
    };
    VELMORA_CO_TRY_VOID(co_await detail::under_deadline(clock, timeout_ms,
                                                handshake(*connection, std::move(socks_target), std::move(credentials))));
    tunnel = std::move(connection);
  }
  co_return FramedStream(std::move(tunnel), local_address, clock);
}

std::string_view public_ipv6_echo_domain() { return VELMORA_IPV6_ECHO_DOMAIN; }

asio::awaitable<velmora::Result<asio::ip::tcp::endpoint, IoError>> lookup_public_ipv6(
    const asio::ip::tcp::endpoint& address, std::string echo_domain) {
  const std::string name = address.address().to_string() + "." + echo_domain;
  VELMORA_CO_TRY(auto found, co_await resolve(name, address.port()));
  for (const auto& entry : found) {
    if (entry.address().is_v6()) co_return entry;
  }
  co_return velmora::err(io_error(IoErrorKind::Other, "Failed to get ipv6 from " + echo_domain));
}

}  // namespace service::transport
