#include "service/rendezvous/connect_stream.hpp"

#include <regex>

#include "service/config/config.hpp"
#include "service/config/servers.hpp"
#include "service/transport/proxy.hpp"
#include "service/transport/proxy_error.hpp"

namespace service::rendezvous {

namespace {

bool is_ipv6_pattern(std::string_view address) {
  try {
    static const std::regex pattern(
        R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
    return std::regex_match(address.begin(), address.end(), pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

bool starts_with_websocket_scheme(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("wss://");
}

}  // namespace

std::string add_rendezvous_port(std::string_view address) {
  const std::string port = std::to_string(kRendezvousPort);
  if (is_ipv6_pattern(address)) {
    if (address.starts_with("[")) return std::string(address);
    return "[" + std::string(address) + "]:" + port;
  }
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return std::string(address) + ":" + port;
}

boost::asio::awaitable<velmora::Result<transport::Stream, transport::IoError>> connect_stream(
    std::string target, std::uint64_t timeout_ms, velmora::async::Clock& clock) {
  using transport::Stream;
  const std::string url = config::get_websocket_url(target);
  if (starts_with_websocket_scheme(url)) {
    VELMORA_CO_TRY(auto websocket, co_await transport::WebSocketTransport::connect_tls(url, timeout_ms, clock));
    co_return Stream(std::move(websocket));
  }
  if (auto socks = config::Config::get_socks()) {
    auto tunnelled = co_await transport::connect_through_proxy(*socks, target, std::nullopt, timeout_ms, clock);
    if (!tunnelled) co_return velmora::err(transport::to_io_error(tunnelled.error()));
    co_return Stream(std::move(*tunnelled));
  }
  VELMORA_CO_TRY(auto framed, co_await transport::FramedStream::connect(target, std::nullopt, timeout_ms, clock));
  co_return Stream(std::move(framed));
}

}  // namespace service::rendezvous
