#include "resolve.hpp"

#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::tunnel {
namespace {

bool allowed(const asio::ip::address& ip, IpVersion v) {
  return v == IpVersion::Both || (v == IpVersion::V4 && ip.is_v4()) || (v == IpVersion::V6 && ip.is_v6());
}

}  // namespace

asio::awaitable<TunnelResult<SocketAddr>> resolve_url_socket_addrs(const Url& url, IpVersion version) {
  std::uint16_t port = url.port().value_or(0);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(url.host(), ec);
  std::vector<SocketAddr> found;
  if (!ec) {
    found.emplace_back(literal, port);
  } else {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] =
        co_await resolver.async_resolve(url.host(), std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) {
      co_return velmora::err(invalid_addr("failed to resolve socket addr, url: " + url.to_string() +
                                                       ", error: " + rec.message()));
    }
    for (const auto& r : results) found.push_back(r.endpoint());
  }
  std::vector<SocketAddr> usable;
  for (const auto& a : found) {
    if (allowed(a.address(), version)) usable.push_back(a);
  }
  if (usable.empty()) co_return velmora::err(no_dns_record(version));
  thread_local std::mt19937 rng{std::random_device{}()};
  co_return usable[std::uniform_int_distribution<std::size_t>(0, usable.size() - 1)(rng)];
}

}  // namespace tarnwick::tunnel
