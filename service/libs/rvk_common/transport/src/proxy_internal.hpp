#pragma once
// Shared by the proxy unit's two files.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "service/transport/deadline.hpp"
#include "service/transport/proxy_error.hpp"

namespace service::transport::detail {

// Host and port of an HTTP or HTTPS proxy's address text: "[v6]:p" loses only its brackets (the host is the
// literal); otherwise the host is what stands before the first ":". The port is none when absent or invalid.
std::pair<std::string, std::optional<std::uint16_t>> split_address_text(std::string_view text);

// Runs a proxy handshake under a time limit, the limit's expiry being the I/O error "deadline has elapsed".
template <class T>
boost::asio::awaitable<velmora::Result<T, ProxyError>> under_deadline(
    velmora::async::Clock& clock, std::uint64_t limit_ms, boost::asio::awaitable<velmora::Result<T, ProxyError>> step) {
  auto as_io = [](boost::asio::awaitable<velmora::Result<T, ProxyError>> inner)
      -> boost::asio::awaitable<velmora::Result<velmora::Result<T, ProxyError>, IoError>> {
    auto result = co_await std::move(inner);
    // An I/O step cut off by the limit reports its cancellation; with_deadline turns that into the time-out.
    if (!result && result.error().kind == ProxyErrorKind::IoError && result.error().io.os_code == ECANCELED)
      co_return velmora::err(result.error().io);
    co_return std::move(result);
  };
  auto outcome = co_await with_deadline(clock, limit_ms, as_io(std::move(step)));
  if (!outcome) co_return velmora::err(ProxyError::io_error(std::move(outcome).error()));
  co_return std::move(*outcome);
}

}  // namespace service::transport::detail
