#pragma once
// Where the management portal listens: a port number (on 0.0.0.0), a socket address, or nothing; no value and a
// socket address with port 0 take the first free port of 15888..15899 (probed on 0.0.0.0, IPv4).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/socket_addr.hpp"

namespace tarnwick::portal {

inline constexpr std::uint16_t kFirstAutomaticPort = 15888;
inline constexpr std::uint16_t kLastAutomaticPort = 15899;

// True when a TCP socket could listen on 0.0.0.0:<port> (address reuse on, backlog 128); the socket is closed
// again at once.
bool portal_port_is_free(std::uint16_t port);

using PortProbe = std::function<bool(std::uint16_t)>;

// Fails with "failed to parse rpc portal address" (the address error as cause) or "No free port found for RPC
// portal" (after its warning).
velmora::Result<velmora::net::SocketAddr, common::Error> choose_portal_address(const std::optional<std::string>& value,
                                                                        const PortProbe& probe = portal_port_is_free);

}  // namespace tarnwick::portal
