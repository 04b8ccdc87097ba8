#pragma once
// The operating system's lookup (getaddrinfo) of host and port, on a blocking pool of its own so that no event
// loop waits for it. A started lookup runs to its end even when its caller is gone; its result is then dropped.
// The caller's context holds nothing of it: a cancelled caller resumes at once, and its context can be destroyed
// while the lookup still runs.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarnwick/dns/dns_answer.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::dns {

// "host:port" when that text is itself a socket address (a dotted IPv4 address with its port) is answered at
// once; otherwise getaddrinfo, its addresses in the order returned (possibly none). The error is gai_strerror's.
boost::asio::awaitable<velmora::Result<std::vector<boost::asio::ip::tcp::endpoint>, DnsError>> system_lookup(
    std::string host, std::uint16_t port);

}  // namespace tarnwick::dns
