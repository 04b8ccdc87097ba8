#pragma once
// The secure link to a configuration server. web_noise_handshake runs the client side of a Noise NN exchange of two
// marked Data packets over a fresh tunnel, through which the server hands the node a 32-byte root key of its
// choosing; WebSecureTunnel then wraps that tunnel so that every packet travels as a secure datagram under that key
// (the node sends in direction 0 and receives in direction 1, the server the other way).
//
// Handshake packet (both ways): header {from 0, to 0, type Data, flags 0, forward counter 1, len}, then the
// 16-byte marker, then the Noise message. Secure packet: header {0, 0, Data, flags 1, 1, len = m}, the encrypted
// inner packet of m bytes (its own header first), the 16-byte tag, the epoch (u32 BE), the sequence (u64 BE).
// A received packet's header fields are not trusted for anything: only its length is used.
//
// NN authenticates neither side: whoever answers the connection hands the key. What it gives is privacy against a
// passive observer of the link, not the server's identity.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/peers/secure_datagram.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::web_client {

inline constexpr std::string_view kWebNoiseMarker = "TW_WEB_NOISE_V1:";
inline constexpr std::size_t kMsg1BufferLen = 1024;
inline constexpr std::size_t kMsg2PayloadBufferLen = 32;
inline constexpr std::chrono::seconds kMsg2Wait{3};
inline constexpr std::string_view kWebSecureCipher = "aes-gcm";

// The secure-datagram session both halves of one tunnel share, and the node's role byte (its sending direction).
struct WebSecureSessionHolder {
  WebSecureSessionHolder(const peers::RootKey& root_key, std::string cipher, velmora::async::Clock& clock)
      : session(root_key, 1, 0, cipher, cipher, clock) {}
  peers::SecureDatagramSession session;
  std::uint8_t role = 0;
};

// The packet that carries message 1 (a NIC packet: head room, header with len = marker + message, payload).
tunnel::ZCPacket build_noise_msg1_packet(std::span<const std::uint8_t> message);

// Message 2 as received: checks the packet's size and marker, reads the Noise message into the 32-byte payload
// buffer and requires a 32-byte root key. The errors are the handshake's invalid-packet texts.
tunnel::TunnelResult<peers::RootKey> read_noise_msg2(noise::HandshakeState& state, const tunnel::ZCPacket& packet);

// The sending step of a secure half: the inner packet (header onward) wrapped into a new packet and encrypted in
// direction `role`, or the session's error when it refuses to encrypt (it then refuses every later packet too).
velmora::Result<tunnel::ZCPacket, std::string> wrap_secure_packet(WebSecureSessionHolder& holder,
                                                                  const tunnel::ZCPacket& packet);
// The receiving step: the payload of `packet` decrypted in the other direction, as a DummyTunnel packet (the
// sender's inner packet, header first), or an invalid-packet error.
tunnel::TunnelResult<tunnel::ZCPacket> unwrap_secure_packet(WebSecureSessionHolder& holder,
                                                             const tunnel::ZCPacket& packet);

class WebSecureTunnel final : public tunnel::Tunnel {
 public:
  WebSecureTunnel(std::optional<tunnel::TunnelInfo> info, tunnel::StreamPtr stream, tunnel::SinkPtr sink,
                  std::shared_ptr<WebSecureSessionHolder> holder)
      : info_(std::move(info)), stream_(std::move(stream)), sink_(std::move(sink)), holder_(std::move(holder)) {}

  // The two secure halves; a second call is a programming error and ends the process.
  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override;
  std::optional<tunnel::TunnelInfo> info() const override { return info_; }
  const std::shared_ptr<WebSecureSessionHolder>& holder() const { return holder_; }

 private:
  std::optional<tunnel::TunnelInfo> info_;
  std::mutex halves_mutex_;  // guards stream_, sink_
  tunnel::StreamPtr stream_;
  tunnel::SinkPtr sink_;
  std::shared_ptr<WebSecureSessionHolder> holder_;
};

// The client side of the exchange over `tunnel` (taken over), then the secure tunnel keyed by the server's root
// key. Message 2 is awaited for 3 seconds on `clock`; the session's times come from `clock` too.
boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> web_noise_handshake(
    tunnel::TunnelPtr tunnel, std::string cipher, velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace tarnwick::web_client
