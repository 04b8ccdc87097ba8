#pragma once
// The sockets of peer-to-peer UDP traffic (hole punching, STUN probing of the UDP NAT): an IPv4 UDP socket on
// 0.0.0.0 and a port, pinned to one interface when VELMORA_P2P_INTERFACE names one, or to the default route's
// interface when it says "auto". Linux pins with SO_BINDTODEVICE by the interface's name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/network/local_addresses.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::network {

inline constexpr std::string_view kP2pInterfaceVariable = "VELMORA_P2P_INTERFACE";
inline constexpr std::chrono::seconds kDefaultRouteCacheTime{10};
inline constexpr std::chrono::seconds kRouteCommandLimit{2};

// How the binding reads its environment and the default route: tests replace these (no setenv under threads).
struct P2pSettings {
  // The variable's value; none when it is absent or not UTF-8.
  std::function<std::optional<std::string>()> interface_variable;
  // The standard output of "route -n get default", or none when it failed or ran past kRouteCommandLimit.
  std::function<std::optional<std::string>()> default_route_output;
  // The interfaces a socket may be pinned to (list_network_interfaces(none, true) by default).
  std::function<std::vector<NetworkInterface>()> physical_interfaces;
};
P2pSettings p2p_settings();
void set_p2p_settings(P2pSettings settings);
// The process's own: the environment, the route tool of `tool_folder` (none: the tool folder of the environment,
// else /sbin/route), the interface listing.
P2pSettings default_p2p_settings(std::optional<std::filesystem::path> tool_folder = std::nullopt);

// An interface a socket may be pinned to: one usable IPv4 address (not 127/8, 224/4, 169.254/16 or 0.0.0.0).
struct P2pCandidate {
  std::string name;
  unsigned index = 0;
};
std::vector<P2pCandidate> p2p_candidates(const std::vector<NetworkInterface>& interfaces);

// The interface the first "interface:" line of route's output names (lines trimmed; later lines not read).
std::optional<std::string> route_output_interface(std::string_view output);

// What "auto" picks: the candidate the route names; else the only candidate; else none (index 0 is none).
std::optional<unsigned> choose_auto_interface(const std::vector<P2pCandidate>& candidates,
                                              const std::optional<std::string>& route_interface);

// Binds a UDP socket on 0.0.0.0:`port` on `executor` and pins it as the variable says. Errors: the bind's own;
// EADDRNOTAVAIL "P2P interface is no longer available" for a named interface that is not a candidate; the
// pinning option's own. "auto" never fails on its own: it degrades to an unpinned socket. `clock` times the
// default-route cache.
boost::asio::awaitable<velmora::Result<std::shared_ptr<boost::asio::ip::udp::socket>, std::error_code>>
bind_to_p2p_interface(boost::asio::any_io_executor executor, std::uint16_t port,
                      velmora::async::Clock& clock = velmora::async::real_clock());

// The error category of "P2P interface is no longer available" (value EADDRNOTAVAIL).
const std::error_category& p2p_error_category();

}  // namespace tarnwick::network
