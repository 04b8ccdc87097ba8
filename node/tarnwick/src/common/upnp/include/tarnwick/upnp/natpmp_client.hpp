#pragma once
// The node's NAT-PMP client: the default gateway read from the current network namespace's routing table, and one
// mapping exchange on a UDP socket connected to gateway:5351 (one request, a reply within 1 s on the given clock).
//
// Threads: the coroutines run on the caller's executor; default_ipv4_gateway() does not block beyond one netlink
// round trip with the kernel.

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "tarnwick/common/error.hpp"
#include "tarnwick/upnp/natpmp_refusals.hpp"
#include "tarnwick/upnp/natpmp_wire.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::upnp {

// How long one exchange waits for its reply, from the moment the request was sent.
inline constexpr std::chrono::seconds kNatPmpReplyWait{1};

// The gateway of the main table's IPv4 default route (the first one when there are several).
velmora::Result<boost::asio::ip::address_v4, NatPmpError> default_ipv4_gateway();

// The gateway of the first IPv4 default route in a netlink route dump (RTM_NEWROUTE messages, NLMSG_DONE ends it):
// kept apart from the socket so that the reading is tested on its own.
std::optional<boost::asio::ip::address_v4> gateway_from_route_dump(std::span<const std::uint8_t> dump, bool& done);

// What a mapping reply granted.
struct NatPmpGrant {
  std::uint16_t public_port = 0;
  std::uint32_t lifetime = 0;
};

// One mapping exchange: sends the UDP mapping request (private port, suggested public port, lifetime) and gives the
// public port and lifetime of the mapping reply. Replies naming another private port are passed over until the wait ends; a
// public-address reply fails the exchange. The errors carry the node's context texts (socket, send, wait, read).
// With `refusals` (on `clock`'s time) a refusal of this exchange is noted there, and the wait ends as refused
// (RefusedLately, under the read context) once the board has a refusal by the gateway from up to
// kNatPmpRefusalStands before the request went out or from any time after; the request is sent in every case.
boost::asio::awaitable<velmora::Result<NatPmpGrant, common::Error>> request_natpmp_udp_mapping(
    velmora::async::Clock& clock, boost::asio::ip::address_v4 gateway, std::uint32_t lifetime,
    std::uint16_t private_port, std::uint16_t public_port, std::shared_ptr<NatPmpRefusals> refusals = nullptr);

}  // namespace tarnwick::upnp
