#include "service/transport/stream.hpp"

#include <string>

namespace service::transport {

asio::awaitable<velmora::Result<void, IoError>> Stream::send(const protocol::RendezvousMessage& message) {
  velmora::Bytes bytes = message.write_to_bytes();
  if (auto* channel = webrtc()) co_return co_await channel->send(std::move(bytes));
  if (auto* tcp = std::get_if<FramedStream>(&transport_)) co_return co_await tcp->send_raw(std::move(bytes));
  co_return co_await std::get<WebSocketTransport>(transport_).send_raw(std::move(bytes));
}

asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> Stream::next() {
  if (auto* channel = webrtc()) co_return co_await channel->next();
  if (auto* tcp = std::get_if<FramedStream>(&transport_)) co_return co_await tcp->next_frame();
  co_return co_await std::get<WebSocketTransport>(transport_).next();
}

velmora::Result<void, IoError> Stream::set_session_key(SecretKey key, bool initiator,
                                                       const KeyExchangeTranscript& transcript) {
  if (auto* channel = webrtc()) {
    switch (transcript.version) {
      case 0: {
        // A cipher holding the session key as its only key gives the digest; the key goes with the cipher.
        const SessionCipher cipher(std::move(key));
        channel->set_channel_binding(channel_binding_digest(cipher));
        return {};
      }
      case 1:
        key.wipe();
        return velmora::err(io_error(IoErrorKind::InvalidInput, "key exchange version 1 does not apply to WebRTC"));
      default:
        key.wipe();
        return velmora::err(io_error(IoErrorKind::InvalidInput,
                                     "unsupported key exchange version " + std::to_string(transcript.version)));
    }
  }
  // TCP and WebSocket streams seal with the same cipher rules.
  auto install = [this](SessionCipher cipher) {
    if (auto* tcp = std::get_if<FramedStream>(&transport_)) {
      tcp->set_cipher(std::move(cipher));
    } else {
      std::get<WebSocketTransport>(transport_).set_cipher(std::move(cipher));
    }
  };
  switch (transcript.version) {
    case 0:
      install(SessionCipher(std::move(key)));
      return {};
    case 1: {
      auto cipher = derive_session_cipher(std::move(key), initiator, transcript);
      if (!cipher) return velmora::err(std::move(cipher).error());
      install(std::move(*cipher));
      return {};
    }
    default:
      key.wipe();
      return velmora::err(io_error(IoErrorKind::InvalidInput,
                                   "unsupported key exchange version " + std::to_string(transcript.version)));
  }
}

}  // namespace service::transport
