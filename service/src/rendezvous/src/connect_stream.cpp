#include "service/rendezvous/connect_stream.hpp"

#include "service/config/config.hpp"
#include "service/config/servers.hpp"
#include "service/transport/proxy.hpp"
#include "service/transport/proxy_error.hpp"
#include "service/webrtc/setup.hpp"
#include "service/webrtc/webrtc_stream.hpp"

namespace service::rendezvous {

namespace {

// The bare prefix counts (it makes this side offer).
bool is_webrtc_endpoint(std::string_view target) { return target.starts_with("webrtc://"); }

// Made outside the coroutine: GCC 12 fails on the options' brace-initialised default members inside one.
webrtc::SetupOptions store_setup_options() { return {}; }

bool starts_with_websocket_scheme(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("wss://");
}

}  // namespace

std::string add_rendezvous_port(std::string_view address) {
  if (config::is_ipv6_address_text(address)) {
    if (address.starts_with("[")) return std::string(address);
    return "[" + std::string(address) + "]:" + std::to_string(config::kRendezvousPort);
  }
  return config::host_with_default_port(address, config::kRendezvousPort);
}

boost::asio::awaitable<velmora::Result<transport::Stream, transport::IoError>> connect_stream(
    std::string target, std::uint64_t timeout_ms, velmora::async::Clock& clock) {
  using transport::Stream;
  if (is_webrtc_endpoint(target)) {
    // The connect timeout also bounds each send phase of the channel; the service's own connections never force
    // the relay.
    auto opened = co_await webrtc::webrtc_stream_on_io_runtime(std::move(target), timeout_ms, /*relay_only=*/false,
                                                                store_setup_options());
    if (!opened) co_return velmora::err(std::move(opened).error());
    co_return webrtc::make_stream(std::move(*opened));
  }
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
