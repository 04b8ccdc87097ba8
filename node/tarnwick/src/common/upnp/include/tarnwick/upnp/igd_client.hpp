#pragma once
// The node's UPnP IGD client: the SSDP search for an internet gateway device (its description fetched and its WAN
// connection service found) and the three port-mapping actions on that service, every wait on the given clock.
//
// Threads: the coroutines run on the caller's executor (single-threaded or a strand) and share nothing.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/upnp/igd_wire.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::upnp {

// What a successful search found: the gateway's socket address (where its description was served), where its WAN
// connection service is controlled, and that service's type.
struct IgdGateway {
  boost::asio::ip::udp::endpoint address;
  HttpTarget control;
  std::string service_type;
};
// "a.b.c.d:port" of the gateway's address.
std::string gateway_text(const IgdGateway& gateway);

struct IgdSearchSettings {
  boost::asio::ip::udp::endpoint destination{boost::asio::ip::make_address_v4(kSsdpGroup), kSsdpPort};
  std::chrono::milliseconds overall{1000};
  std::chrono::milliseconds single{300};
};

// How long one HTTP request to the gateway (connect, send, whole reply) may take.
inline constexpr std::chrono::seconds kIgdRequestLimit{2};

// Searches from a socket on 0.0.0.0:0: each round sends the M-SEARCHes and reads answers for `single`; the first
// answer whose description names a WAN connection service ends the search. NoGateway once `overall` has passed.
boost::asio::awaitable<velmora::Result<IgdGateway, IgdError>> search_igd_gateway(velmora::async::Clock& clock,
                                                                                 IgdSearchSettings settings = {});

// AddAnyPortMapping (UDP, the internal port suggested as external port): the external port the gateway reserved.
boost::asio::awaitable<velmora::Result<std::uint16_t, IgdError>> add_any_port_mapping(
    velmora::async::Clock& clock, const IgdGateway& gateway, boost::asio::ip::udp::endpoint internal,
    std::uint32_t lease_seconds, std::string_view description);
// AddPortMapping (UDP) of `external_port` to `internal`.
boost::asio::awaitable<velmora::Result<void, IgdError>> add_port_mapping(velmora::async::Clock& clock,
                                                                         const IgdGateway& gateway,
                                                                         std::uint16_t external_port,
                                                                         boost::asio::ip::udp::endpoint internal,
                                                                         std::uint32_t lease_seconds,
                                                                         std::string_view description);
// DeletePortMapping (UDP) of `external_port`.
boost::asio::awaitable<velmora::Result<void, IgdError>> delete_port_mapping(velmora::async::Clock& clock,
                                                                            const IgdGateway& gateway,
                                                                            std::uint16_t external_port);

}  // namespace tarnwick::upnp
