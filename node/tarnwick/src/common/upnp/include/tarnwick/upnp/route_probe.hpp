#pragma once
// The local IPv4 socket address a gateway mapping must point at: the listener's own address, or, for a listener on
// all addresses, the source address the routing table picks towards the gateway (with the listener's port).
// Never waits: the probe socket is connected (no datagram is sent) and closed before it returns. Any thread.

#include <boost/asio/ip/udp.hpp>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::upnp {

velmora::Result<boost::asio::ip::udp::endpoint, common::Error> probe_gateway_local_addr(
    const velmora::net::Url& listener, const boost::asio::ip::udp::endpoint& gateway);

// The listener's host as an IPv4 address when it is a dotted IPv4 text of at most 15 characters.
std::optional<boost::asio::ip::address_v4> listener_ipv4_host(const velmora::net::Url& listener);

}  // namespace tarnwick::upnp
