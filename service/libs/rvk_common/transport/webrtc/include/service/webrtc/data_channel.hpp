#pragma once
// What the message layer needs of the WebRTC stack: a data channel that can be detached into a raw channel of
// whole messages, and a peer connection that can be closed in the background. The stack implements these; tests
// use their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

// One detached data channel: reads and writes whole binary data-channel messages.
class RawDataChannel {
 public:
  virtual ~RawDataChannel() = default;
  // One message into `buffer`, its length; 0 when the channel was reset or an empty message arrived. A message
  // longer than the buffer is an error.
  virtual boost::asio::awaitable<velmora::Result<std::size_t, transport::IoError>> read(
      std::span<std::uint8_t> buffer) = 0;
  // Returns once the stack has accepted the message.
  virtual boost::asio::awaitable<velmora::Result<void, transport::IoError>> write(
      std::span<const std::uint8_t> message) = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Fails while the channel has not opened yet, or when detaching was not enabled for its peer connection.
  virtual velmora::Result<std::shared_ptr<RawDataChannel>, transport::IoError> detach() = 0;
  // Closes the channel; returns when it is done.
  virtual boost::asio::awaitable<velmora::Result<void, transport::IoError>> close() = 0;
};

// A data channel as the stack reports it to the handlers: its label, its reliability settings and its open event.
class ReportedDataChannel : public DataChannel {
 public:
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint16_t> max_packet_lifetime() const = 0;
  virtual std::optional<std::uint16_t> max_retransmits() const = 0;
  // Runs `handler` once the channel is open (at once when it already is), on the WebRTC I/O runtime.
  virtual void on_open(std::function<void()> handler) = 0;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  virtual ~PeerConnection() = default;
  // Closes the connection; returns when it is done.
  virtual boost::asio::awaitable<velmora::Result<void, transport::IoError>> close() = 0;
  // Starts close() on the WebRTC I/O runtime and returns at once; the permit, when given, is released only after
  // the close has finished (so that later senders wait for it). It is shared so that it can carry what keeps its
  // semaphore alive: the close may outlast every other owner of the gate. Must be called on a connection held by a
  // shared_ptr.
  virtual void close_in_background(std::shared_ptr<velmora::async::Semaphore::Permit> permit);
  // Replaces the local-candidate handler by one that ignores every candidate (which ends the candidate queue).
  virtual void ignore_local_candidates() = 0;
};

}  // namespace service::webrtc
