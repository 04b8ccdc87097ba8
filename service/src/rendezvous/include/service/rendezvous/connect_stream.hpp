#pragma once
// The service's own stream to the rendezvous server. The transport follows from the address and the options:
// a "webrtc://" endpoint text (a data channel set up on the WebRTC I/O runtime), a WebSocket URL (the address
// itself, or what get_websocket_url makes of it while "allow-websocket" is "Y"), else a tunnel through the
// configured proxy, else a direct framed TCP connection. The secure handshake on the stream belongs to the caller.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/transport/stream.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::rendezvous {

// Adds the default port 21116 where the address has none: "10.0.0.5" -> "10.0.0.5:21116", "fe80::1" ->
// "[fe80::1]:21116"; an address with a port (or a bracketed IPv6 one) is kept.
std::string add_rendezvous_port(std::string_view address);

// Opens the stream to `target`, each connect attempt bounded by `timeout_ms`. Errors are the transports' own: a
// proxy's error by its text, "Failed to connect to <target>" when no address of a direct target connects.
boost::asio::awaitable<velmora::Result<transport::Stream, transport::IoError>> connect_stream(
    std::string target, std::uint64_t timeout_ms, velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::rendezvous
