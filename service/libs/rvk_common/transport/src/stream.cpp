#include "service/transport/stream.hpp"

#include <string>

namespace service::transport {

asio::awaitable<velmora::Result<void, IoError>> Stream::send(const protocol::RendezvousMessage& message) {
  velmora::Bytes bytes = message.write_to_bytes();
  co_return co_await std::get<FramedStream>(transport_).send_raw(std::move(bytes));
}

asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> Stream::next() {
  co_return co_await std::get<FramedStream>(transport_).next_frame();
}

velmora::Result<void, IoError> Stream::set_session_key(SecretKey key, bool initiator,
                                                       const KeyExchangeTranscript& transcript) {
  FramedStream& tcp = std::get<FramedStream>(transport_);
  switch (transcript.version) {
    case 0:
      tcp.set_cipher(SessionCipher(std::move(key)));
      return {};
    case 1: {
      auto cipher = derive_session_cipher(std::move(key), initiator, transcript);
      if (!cipher) return velmora::err(std::move(cipher).error());
      tcp.set_cipher(std::move(*cipher));
      return {};
    }
    default:
      key.wipe();
      return velmora::err(io_error(IoErrorKind::InvalidInput,
                                   "unsupported key exchange version " + std::to_string(transcript.version)));
  }
}

}  // namespace service::transport
