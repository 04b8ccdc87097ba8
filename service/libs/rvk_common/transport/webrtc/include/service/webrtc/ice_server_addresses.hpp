#pragma once
// The ICE servers' host names turned into addresses before an ICE agent is made. libnice takes addresses only; a
// name looked up where the agent is made held the WebRTC I/O runtime's thread for as long as DNS took (seconds for
// a server that does not answer), and with it every other connection's set-up and the SCTP timers of all of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service/webrtc/ice_servers.hpp"

namespace service::webrtc {

// One "scheme:host:port" URL of the ICE server list (an IPv6 host keeps its brackets).
struct IceServerUrl {
  std::string scheme, host;
  std::uint16_t port = 0;
};
std::optional<IceServerUrl> split_ice_server_url(std::string_view url);

// The host as a numeric address text (IPv6 without brackets) when it already is one; never looks anything up.
std::optional<std::string> numeric_host(const std::string& host);

// Every URL with its host replaced by the first address the system's resolver gives for it (IPv6 in brackets);
// a URL whose host does not resolve is left out (logged at debug), an entry left without URLs too. The lookups
// run on Asio's resolver thread, one after the other, while the calling coroutine waits.
boost::asio::awaitable<std::vector<IceServer>> resolve_ice_server_hosts(std::vector<IceServer> servers);

}  // namespace service::webrtc
