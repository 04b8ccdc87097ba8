#pragma once
// The node's UPnP IGD client on the system's UPnP library: the search for an internet gateway device and the three
// port-mapping actions on its WAN connection service. The library's calls block, so each runs on a blocking pool
// and the coroutine awaits it; the library bounds its own waits.
//
// Threads: the coroutines run on the caller's executor (single-threaded or a strand). Each call gets a pool of its
// own, started from the calling thread, so that the library's sockets live in the caller's network namespace.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "velmora/base/result.hpp"

namespace tarnwick::upnp {

// Why an IGD request failed, as the client reports it. `refusal()` tells the gateway's specific refusals of a
// mapping (UPnP error codes 606, 718, 725, 728, 732) from every other failure (transport, HTTP, other codes).
struct IgdError {
  enum class Kind : std::uint8_t {
    NoGateway,  // the search found no internet gateway device
    NoRoute,    // the host has no route to the SSDP group, so no search could be sent
    Transport,  // the search socket, or the library gave up on a request for a reason of its own
    Http,       // no valid HTTP answer to a request
    BadAnswer,  // an answer that could not be read
    UpnpError,  // a SOAP fault with a UPnP error code (`code`)
  };
  IgdError(Kind kind_, int code_ = 0, std::string text_ = {})  // NOLINT: kinds convert
      : kind(kind_), code(code_), text(std::move(text_)) {}
  Kind kind;
  int code;          // the UPnP error code, or the library's own code
  std::string text;  // what the library said
  bool refusal() const;
  std::string message() const;
};

// The library's result code of an action (a UPnP error code above 0, its own codes below) as an error.
IgdError igd_error_from_code(int code);

// What a successful search found: the gateway's socket address (where its description was served), where its WAN
// connection service is controlled, and that service's type. Kept unchanged and handed back to the actions.
struct IgdGateway {
  boost::asio::ip::udp::endpoint address;
  std::string control_url;
  std::string service_type;
};
// "a.b.c.d:port" of the gateway's address.
std::string gateway_text(const IgdGateway& gateway);

struct IgdSearchSettings {
  std::chrono::milliseconds overall{1000};
  std::chrono::milliseconds single{300};
};

// Searches from 0.0.0.0:0 to the SSDP group with searches of `single` each (the library waits 1 s at least) until
// one finds a gateway or another search would end past `overall` (with the defaults: one search). NoGateway when none answered; Transport when the search could not be sent.
// NoRoute at once, without a search, when the routing table has no way to the SSDP group (the library would send
// nothing and still wait out its answer time).
boost::asio::awaitable<velmora::Result<IgdGateway, IgdError>> search_igd_gateway(IgdSearchSettings settings = {});

// AddAnyPortMapping (UDP, the internal port suggested as external port): the external port the gateway reserved.
boost::asio::awaitable<velmora::Result<std::uint16_t, IgdError>> add_any_port_mapping(
    const IgdGateway& gateway, boost::asio::ip::udp::endpoint internal, std::uint32_t lease_seconds,
    std::string_view description);
// AddPortMapping (UDP) of `external_port` to `internal`.
boost::asio::awaitable<velmora::Result<void, IgdError>> add_port_mapping(const IgdGateway& gateway,
                                                                         std::uint16_t external_port,
                                                                         boost::asio::ip::udp::endpoint internal,
                                                                         std::uint32_t lease_seconds,
                                                                         std::string_view description);
// DeletePortMapping (UDP) of `external_port`.
boost::asio::awaitable<velmora::Result<void, IgdError>> delete_port_mapping(const IgdGateway& gateway,
                                                                            std::uint16_t external_port);

}  // namespace tarnwick::upnp
