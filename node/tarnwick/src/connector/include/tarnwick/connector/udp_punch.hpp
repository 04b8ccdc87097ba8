#pragma once
// The UDP hole-punch paths of a direct connection attempt. A round towards a udp listener whose host is a public
// IPv4 address (or any IPv6 address) opens a socket of its own, asks the peer (DirectConnectorRpc) to send punch
// datagrams from that listener towards the socket's outside address, and then builds the UDP tunnel over that
// same socket, so the mappings both NATs made carry the connection:
//   - public IPv4: the outside address is the socket's STUN mapping, learnt through the socket itself;
//   - IPv6: the node's public IPv6 address (the STUN collector's, never an overlay-managed one) with the port.
// A failed punch request never ends a path: the connect is tried anyway.
//
// Threads: each path runs on the caller's executor with a socket of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer_rpc.svc.hpp"
#include "tarnwick/connector/direct_attempt.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"

namespace tarnwick::connector {

// False for 0.0.0.0, 255.255.255.255, 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16; true for the rest.
bool is_public_ipv4(const boost::asio::ip::address_v4& address);

// How long one STUN server is given (a second request goes out after a third of it).
inline constexpr std::chrono::seconds kStunServerWait{3};

// The address `socket` is seen under from outside: a STUN binding request through the socket to each server
// ("host:port", IPv4) in turn, the first mapped address answered. No server, or none answering: NotFound (one WARN
// "stun bind request failed" per server that did not answer). The caller must not read the socket meanwhile.
boost::asio::awaitable<CommonResult<tunnel::UdpEndpoint>> map_udp_socket(tunnel::UdpSocketPtr socket,
                                                                          std::vector<std::string> servers,
                                                                          velmora::async::Clock& clock);

// Asks `dst_peer_id` to punch from its udp listener `remote_url` towards `connector_addr`.
boost::asio::awaitable<CommonResult<void>> request_udp_hole_punch_packet(const DirectAttemptContext& ctx,
                                                                         const tunnel::UdpEndpoint& connector_addr,
                                                                         const tunnel::Url& remote_url,
                                                                         std::uint32_t dst_peer_id);

using PunchedConn = velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>;

boost::asio::awaitable<PunchedConn> punch_public_ipv4_listener(DirectAttemptContext ctx, tunnel::Url remote_url,
                                                               std::uint32_t dst_peer_id);
boost::asio::awaitable<PunchedConn> connect_udp_ipv6_with_punch(DirectAttemptContext ctx, tunnel::Url remote_url,
                                                                std::uint32_t dst_peer_id);

}  // namespace tarnwick::connector
