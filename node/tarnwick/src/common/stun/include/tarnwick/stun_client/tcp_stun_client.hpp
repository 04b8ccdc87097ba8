#pragma once
// One STUN binding request over a fresh TCP connection from a chosen local port (RFC 5389 stream framing: the
// 20-byte header, then as many bytes as its length field gives; no added prefix). One connection carries one
// request and one answer and is reset when closed (linger 0), so the local port is free again at once.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/stun_client/bind_response.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::stun_client {

inline constexpr std::chrono::milliseconds kTcpStunConnectTimeout{1500};
inline constexpr std::chrono::seconds kTcpStunIoTimeout{3};
inline constexpr std::size_t kTcpStunMaxBody = 4076;  // a whole message is at most 4096 bytes

// The header of a STUN message read from a stream:
//   byte 0      top two bits zero (first byte <= 63)
//   bytes 2-3   body length, big-endian, a multiple of 4, at most kTcpStunMaxBody
// The body length to read next, or MessageDecodeError ("invalid stun message type", "invalid stun message length",
// "stun message too large", checked in that order). `header` holds exactly 20 bytes.
velmora::Result<std::size_t, common::CommonError> check_tcp_stun_header(std::span<const std::uint8_t> header);

struct TcpStunClient {
  SocketAddr stun_server;
  std::chrono::nanoseconds conn_timeout = kTcpStunConnectTimeout;
  std::chrono::nanoseconds io_timeout = kTcpStunIoTimeout;
  std::uint16_t source_port = 0;  // 0: the system's choice

  // Runs on `executor`; every wait on `clock`. The socket is closed on every path, cancellation included.
  boost::asio::awaitable<velmora::Result<BindRequestResponse, common::CommonError>> bind_request(
      boost::asio::any_io_executor executor, velmora::async::Clock& clock) const;
};

std::string debug_string(const TcpStunClient& client);

}  // namespace tarnwick::stun_client
