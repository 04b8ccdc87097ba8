#include "service/webrtc/ice_server_addresses.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmora/log/log.hpp"

namespace service::webrtc {

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";

std::string bare_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<IceServerUrl> split_ice_server_url(std::string_view url) {
  const auto colon = url.find(':');
  const auto last = url.rfind(':');
  if (colon == std::string_view::npos || last == colon) return std::nullopt;
  IceServerUrl out{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1, last - colon - 1)), 0};
  unsigned port = 0;
  for (char c : url.substr(last + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

std::optional<std::string> numeric_host(const std::string& host) {
  const std::string bare = bare_host(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  char text[NI_MAXHOST] = {};
  const int named = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (named != 0) return std::nullopt;
  return std::string(text);
}

boost::asio::awaitable<std::vector<IceServer>> resolve_ice_server_hosts(std::vector<IceServer> servers) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::udp::resolver resolver(executor);
  std::vector<IceServer> out;
  for (auto& server : servers) {
    std::vector<std::string> urls;
    for (const auto& url : server.urls) {
      auto parts = split_ice_server_url(url);
      if (!parts) continue;
      std::string address;
      if (auto numeric = numeric_host(parts->host)) {
        address = *numeric;
      } else {
        boost::system::error_code error;
        auto found = co_await resolver.async_resolve(bare_host(parts->host), std::to_string(parts->port),
                                                     boost::asio::ip::udp::resolver::numeric_service,
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error || found.empty()) {
          VELMORA_LOG_DEBUG(kLogTarget, "ICE server {} does not resolve", url);
          continue;
        }
        address = found.begin()->endpoint().address().to_string();
      }
      const bool v6 = address.find(':') != std::string::npos;
      urls.push_back(parts->scheme + ":" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(parts->port));
    }
    if (urls.empty()) continue;
    server.urls = std::move(urls);
    out.push_back(std::move(server));
  }
  co_return out;
}

}  // namespace service::webrtc
