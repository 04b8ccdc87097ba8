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
#include "service/webrtc/stack_peer.hpp"
#include "service/webrtc/webrtc_stream.hpp"

namespace service::webrtc {

inline constexpr std::size_t kEndpointUdpBudget = 1024;

struct SetupOptions {
  // The option reader; unset: the configuration store's Config::get_option. An absent option reads as "".
  std::function<std::string(std::string_view key)> get_option{};
  IceServerSettings ice_server_settings{};
  // The addresses ICE gathers on; empty: the machine's.
  std::vector<std::string> local_addresses{};
  // How long a connected peer may stay silent before it reads "disconnected" and "failed".
  PeerSilenceLimits silence{};
};

// WebRtcStream::new: runs on the WebRTC I/O runtime (a strand of it); never returns an empty hand-off.
boost::asio::awaitable<velmora::Result<SetupHandoff, transport::IoError>> setup_webrtc_stream(
    std::string endpoint, std::uint64_t send_timeout_ms, bool relay_only, SetupOptions options);

// The set-up on the I/O runtime, waited for from the caller's executor.
boost::asio::awaitable<velmora::Result<WebRtcStream, transport::IoError>> webrtc_stream_on_io_runtime(
    std::string endpoint, std::uint64_t send_timeout_ms, bool relay_only, SetupOptions options);

// The offering side's one added step: the peer's answer endpoint becomes the remote description, once. Types
// other than "answer" and "pranswer" are refused; so is an answer the peer connection cannot take, which leaves
// the offer waiting for another.
boost::asio::awaitable<velmora::Result<void, transport::IoError>> apply_answer(WebRtcStream& stream,
                                                                              std::string_view endpoint);

// A trickled remote candidate ("candidate:..." text, or the JSON form with a "candidate" member; an empty one
// tells that the peer has no more), read by read_remote_candidate.
boost::asio::awaitable<velmora::Result<void, transport::IoError>> add_remote_candidate(WebRtcStream& stream,
                                                                                      std::string candidate);

// Where this side's candidates go on their way to the peer (which gives each to add_remote_candidate).
using CandidateSink =
    std::function<boost::asio::awaitable<velmora::Result<void, transport::IoError>>(std::string json)>;

// Carries this side's local candidates to the peer: each JSON text goes to `deliver` as soon as it is gathered,
// until gathering is complete or the peer connection closed (the candidate queue ended); a delivery failure ends
// it with that error. Returns how many were delivered. One caller at a time takes from a stream's queue.
boost::asio::awaitable<velmora::Result<std::size_t, transport::IoError>> hand_off_local_candidates(
    WebRtcStream& stream, CandidateSink deliver);

}  // namespace service::webrtc
