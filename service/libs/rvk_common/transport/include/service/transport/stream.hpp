#pragma once
// The transport-neutral message stream to the rendezvous server. It keeps one transport for its whole life: the
// framed TCP stream (direct or through a proxy), a WebSocket transport or a WebRTC data channel, in that order.

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "service/protocol/rendezvous.hpp"
#include "service/transport/framed_stream.hpp"
#include "service/transport/key_exchange.hpp"
#include "service/transport/webrtc_channel.hpp"
#include "service/transport/websocket.hpp"

namespace service::transport {

class Stream {
 public:
  explicit Stream(FramedStream tcp) : transport_(std::move(tcp)) {}
  explicit Stream(WebSocketTransport websocket) : transport_(std::move(websocket)) {}
  explicit Stream(std::unique_ptr<WebRtcChannel> webrtc) : transport_(std::move(webrtc)) {}

  // Encodes the message and sends it as one message of the transport (sealed once a key is installed).
  asio::awaitable<velmora::Result<void, IoError>> send(const protocol::RendezvousMessage& message);
  // The next message's bytes (opened when a key is installed), nullopt at end of stream. No deadline here.
  asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> next();

  // Installs the session key under the transcript's version; the key is consumed (kept in the cipher or wiped).
  // On failure the stream keeps its previous cipher. A WebRTC stream takes version 0 only, as a channel-binding
  // digest; its messages stay unsealed.
  velmora::Result<void, IoError> set_session_key(SecretKey key, bool initiator,
                                                 const KeyExchangeTranscript& transcript);

  FramedStream* tcp() { return std::get_if<FramedStream>(&transport_); }
  WebSocketTransport* websocket() { return std::get_if<WebSocketTransport>(&transport_); }
  WebRtcChannel* webrtc() {
    auto* channel = std::get_if<std::unique_ptr<WebRtcChannel>>(&transport_);
    return channel != nullptr ? channel->get() : nullptr;
  }

 private:
  std::variant<FramedStream, WebSocketTransport, std::unique_ptr<WebRtcChannel>> transport_;
};

}  // namespace service::transport
