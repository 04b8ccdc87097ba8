#pragma once
// The WebRTC transport as the stream sees it: whole messages over a data channel that WebRTC encrypts itself, so
// nothing is sealed here; key-exchange version 0 only records a channel-binding digest. The implementation lives
// with the WebRTC stack (service_webrtc) and starts the background close of its peer connection when destroyed.

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

class WebRtcChannel {
 public:
  virtual ~WebRtcChannel() = default;
  virtual boost::asio::awaitable<velmora::Result<void, IoError>> send(velmora::Bytes message) = 0;
  // The next whole message; nullopt at end of stream.
  virtual boost::asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> next() = 0;
  // Stores the digest (replacing an earlier one); an absent digest leaves the channel unbound.
  virtual void set_channel_binding(std::optional<std::array<std::uint8_t, 32>> digest) = 0;
};

}  // namespace service::transport
