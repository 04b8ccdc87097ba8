#pragma once
// The texts of the node's UPnP IGD client, without any socket: the SSDP search and its answers, the device
// description (where the WAN connection service is controlled), the SOAP actions on that service and their
// answers, and the HTTP replies that carry them. Every reader takes outside input and bounds what it keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"

namespace tarnwick::upnp {

// Why an IGD request failed, as the client reports it. `refusal()` tells the gateway's specific refusals of a
// mapping (UPnP error codes 606, 718, 725, 728, 732) from every other failure (transport, HTTP, other codes).
struct IgdError {
  enum class Kind : std::uint8_t {
    NoGateway,    // the search found no device offering a WAN connection service
    Transport,    // socket, connect, time-out or a connection closed early
    Http,         // an HTTP status other than 200 without a UPnP error in its body
    BadAnswer,    // an answer that could not be read
    UpnpError,    // a SOAP fault with a UPnP error code (`code`)
  };
  IgdError(Kind kind_, int code_ = 0, std::string text_ = {})  // NOLINT: kinds convert
      : kind(kind_), code(code_), text(std::move(text_)) {}
  Kind kind;
  int code;          // the HTTP status or the UPnP error code
  std::string text;  // what the peer or the socket said
  bool refusal() const;
  std::string message() const;
};

inline constexpr std::string_view kSsdpGroup = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;

// The search targets of one search round: the IGD device of both versions.
const std::vector<std::string>& ssdp_search_targets();
// An M-SEARCH request for `target`.
std::string ssdp_search_request(std::string_view target);

// What one SSDP answer says: its LOCATION (the device description's URL) and its ST.
struct SsdpAnswer {
  std::string location;
  std::string search_target;
};
// Reads an answer datagram: an HTTP/1.1 200 status line and headers (names in any case); nothing when it is not one
// or has no LOCATION.
std::optional<SsdpAnswer> parse_ssdp_answer(std::string_view datagram);

// The parts of an http URL the client needs: an IPv4 literal host, the port (80 by default) and the path with its
// query ("/" when empty).
struct HttpTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};
std::optional<HttpTarget> parse_http_target(std::string_view url);
// `reference` (absolute, or a path) read against `base`.
std::optional<HttpTarget> resolve_http_reference(const HttpTarget& base, std::string_view reference);

// The WAN connection service of a device description: its type and its control URL (as written).
struct WanService {
  std::string service_type;
  std::string control_url;
};
// Finds, anywhere in the device tree, the WANIPConnection service (version 2 before 1), else WANPPPConnection:1,
// and the description's URLBase when it has one. Element names are matched without their namespace prefix; texts
// have the five XML entities and numeric references decoded.
struct DeviceDescription {
  std::optional<WanService> service;
  std::optional<std::string> url_base;
};
DeviceDescription parse_device_description(std::string_view xml);

// One SOAP action: its name and arguments in order.
struct SoapAction {
  std::string name;
  std::vector<std::pair<std::string, std::string>> arguments;
};
// The request body (the values XML-escaped) and the SOAPAction header's value.
std::string soap_body(std::string_view service_type, const SoapAction& action);
std::string soap_action_header(std::string_view service_type, std::string_view action);

// What a SOAP answer says: for a 200 status, the value of an out argument; otherwise the UPnP error of its fault.
// `status` is the HTTP status of the reply.
velmora::Result<std::optional<std::string>, IgdError> read_soap_answer(int status, std::string_view body,
                                                                       std::string_view out_argument);

// One HTTP reply: status and body (chunked bodies joined).
struct HttpReply {
  int status = 0;
  std::string body;
};
enum class HttpReadState : std::uint8_t { Incomplete, Complete };
// Reads a reply from the bytes received so far. Incomplete while the headers or a body of known length are still
// arriving; with `closed` (the peer ended the stream) the bytes present are all there is: a body without a length
// ends there, a short one with a length is an error. Errors: no status line, bad length, bad chunk.
velmora::Result<HttpReadState, IgdError> read_http_reply(std::string_view bytes, bool closed, HttpReply& reply);

}  // namespace tarnwick::upnp
