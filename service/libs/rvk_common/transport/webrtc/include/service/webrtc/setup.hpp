#pragma once
// The set-up of a WebRTC stream: the endpoint decides the role (no description: offer; the peer's offer:
// answer), a peer connection of our stack is made with its handlers, the local description is set, and the
// record is shared through the session cache. Nothing here waits for ICE, DTLS or the channel.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "service/webrtc/ice_servers.hpp"
#include "service/webrtc/session.hpp"
#include "service/webrtc/webrtc_stream.hpp"

namespace service::webrtc {

inline constexpr std::size_t kEndpointUdpBudget = 1024;

struct SetupOptions {
  // The option reader; unset: the configuration store's Config::get_option. An absent option reads as "".
  std::function<std::string(std::string_view key)> get_option{};
  IceServerSettings ice_server_settings{};
  // The addresses ICE gathers on; empty: the machine's.
  std::vector<std::string> local_addresses{};
};

// WebRtcStream::new: runs on the WebRTC I/O runtime (a strand of it); never returns an empty hand-off.
boost::asio::awaitable<velmora::Result<SetupHandoff, transport::IoError>> setup_webrtc_stream(
    std::string endpoint, std::uint64_t send_timeout_ms, bool relay_only, SetupOptions options);

// The set-up on the I/O runtime, waited for from the caller's executor.
boost::asio::awaitable<velmora::Result<WebRtcStream, transport::IoError>> webrtc_stream_on_io_runtime(
    std::string endpoint, std::uint64_t send_timeout_ms, bool relay_only, SetupOptions options);

// The offering side's one added step: the peer's answer endpoint becomes the remote description, once. Types
// other than "answer" and "pranswer" are refused.
boost::asio::awaitable<velmora::Result<void, transport::IoError>> apply_answer(WebRtcStream& stream,
                                                                              std::string_view endpoint);

// A trickled remote candidate ("candidate:..." text, or the JSON form with a "candidate" member).
boost::asio::awaitable<velmora::Result<void, transport::IoError>> add_remote_candidate(WebRtcStream& stream,
                                                                                      std::string candidate);

}  // namespace service::webrtc
