#pragma once
// Name lookups through the system resolver (getaddrinfo), which blocks: the asynchronous form runs it on the
// transport's blocking pool so that no io_context thread waits for DNS.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/transport/io_error.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

namespace asio = boost::asio;

// The process's pool for blocking calls of the transport. Never destroyed: a lookup still running at exit must
// not find it gone.
velmora::async::BlockingPool& transport_blocking_pool();

// The addresses of (host, port) in the resolver's order; an empty list when the name has none. A resolver failure
// is "failed to lookup address information: " followed by the resolver's text.
velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError> resolve_blocking(const std::string& host,
                                                                              std::uint16_t port);
asio::awaitable<velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError>> resolve(std::string host,
                                                                                      std::uint16_t port);

}  // namespace service::transport
