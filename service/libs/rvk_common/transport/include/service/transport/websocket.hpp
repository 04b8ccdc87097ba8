#pragma once
// Rendezvous and relay connections over WebSocket ("ws://" and "wss://"): one binary WebSocket message per protocol
// message (no frame header), sealed with the stream's session cipher once the key exchange installed one.
//
// The connect picks the TLS backend and certificate choice of a "wss://" host from the TLS cache and falls back
// through the other choices on failure (connect_with_fallback); what finally worked is recorded. A "wss://" URL
// never runs without TLS: a cached Plain for its host counts as nothing cached.
//
// One task uses a transport at a time: send_raw and next are never called at the same moment.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/transport/io_error.hpp"
#include "service/transport/session_cipher.hpp"
#include "service/transport/tls.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

// The client WebSocket connection under a transport, over plain TCP or TLS (one implementation per kind).
class WebSocketConnection {
 public:
  enum class Kind { Binary, Text };
  struct Message {
    Kind kind = Kind::Binary;
    velmora::Bytes payload;  // a buffer of its own, owned by the caller
  };
  // A failed read: `closed` for a connection that ended (the close handshake done, or already closed).
  struct ReadError {
    bool closed = false;
    std::string text;
  };

  virtual ~WebSocketConnection() = default;
  // One binary message, written and flushed.
  virtual asio::awaitable<velmora::Result<void, IoError>> write_binary(std::span<const std::uint8_t> message) = 0;
  // Room for a binary message of `size` bytes that the caller fills in place (a seal written straight into it) and
  // then sends with write_prepared; valid until the next call on the connection.
  virtual std::span<std::uint8_t> prepare_binary(std::size_t size) = 0;
  virtual asio::awaitable<velmora::Result<void, IoError>> write_prepared() = 0;
  // The next data message; pings and pongs are answered and dropped by the library, fragments reassembled.
  virtual asio::awaitable<velmora::Result<Message, ReadError>> read() = 0;
  // The remote end of the TCP connection beneath any TLS.
  virtual velmora::Result<asio::ip::tcp::endpoint, IoError> peer_address() const = 0;
};

// The certificate choice of one attempt: false, true, or undecided (nullopt: checked, with one retry accepting).
using AcceptInvalid = std::optional<bool>;

class WebSocketTransport {
 public:
  // Connects with the cached (or first) TLS choice and its fallbacks. The transport starts without a cipher and
  // with send timeout = `timeout_ms`. Time limits run on `clock`, which must outlive the transport.
  static asio::awaitable<velmora::Result<WebSocketTransport, IoError>> connect_tls(
      std::string url, std::uint64_t timeout_ms, velmora::async::Clock& clock = velmora::async::real_clock());

  // One attempt (and the attempts its failure leads to, one after the other), each bounded by `timeout_ms` from
  // the TCP connect to the accepted upgrade reply. Success records (type, accept == true) in the TLS cache.
  static asio::awaitable<velmora::Result<std::unique_ptr<WebSocketConnection>, IoError>> connect_with_fallback(
      std::string url, std::uint64_t timeout_ms, TlsType type, AcceptInvalid accept, AcceptInvalid initial_accept,
      bool type_from_cache, velmora::async::Clock& clock = velmora::async::real_clock());

  WebSocketTransport(std::unique_ptr<WebSocketConnection> connection, asio::ip::tcp::endpoint peer_addr,
                     std::uint64_t send_timeout_ms, velmora::async::Clock& clock);
  WebSocketTransport(WebSocketTransport&&) noexcept = default;
  WebSocketTransport& operator=(WebSocketTransport&&) noexcept = default;

  // Seals the message when a cipher is installed (16 bytes longer, the empty message too) and sends it as one
  // binary message.
  asio::awaitable<velmora::Result<void, IoError>> send_raw(velmora::Bytes message);
  // The same for a message the caller keeps: the seal is written straight into the connection's send buffer,
  // reused from message to message, so nothing is copied or allocated for the message itself.
  asio::awaitable<velmora::Result<void, IoError>> send_message(std::span<const std::uint8_t> message);
  // Sends one binary message within the send timeout (0: unbounded).
  asio::awaitable<velmora::Result<void, IoError>> send_bytes(std::span<const std::uint8_t> message);
  // The next message's bytes, opened when a cipher is installed; nullopt at end of stream (a Close, a closed
  // connection, and every call after a read error).
  asio::awaitable<velmora::Result<std::optional<velmora::Bytes>, IoError>> next();

  const asio::ip::tcp::endpoint& peer_addr() const { return peer_addr_; }
  std::uint64_t send_timeout_ms() const { return send_timeout_ms_; }
  void set_send_timeout_ms(std::uint64_t ms) { send_timeout_ms_ = ms; }
  const std::optional<SessionCipher>& cipher() const { return cipher_; }
  // Replaces the cipher; the old one's keys are wiped when it is destroyed here.
  void set_cipher(SessionCipher cipher) { cipher_.emplace(std::move(cipher)); }

 private:
  std::unique_ptr<WebSocketConnection> connection_;
  asio::ip::tcp::endpoint peer_addr_;
  // The write of the message in the connection's send buffer within the send timeout (0: unbounded).
  asio::awaitable<velmora::Result<void, IoError>> send_prepared();

  std::optional<SessionCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
  velmora::async::Clock* clock_;  // not owned
  bool ended_ = false;
};

// What a WebSocket URL gives the connect: the host to resolve and name in TLS, the port, the "Host" field (the
// authority as written, without user information) and the request target (path and query, "/" when empty).
struct WebSocketEndpoint {
  std::string scheme;
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string host_field;
  std::string target;
};
// Fails with the WebSocket library's URL errors: "URL error: ..." for a text that does not parse or has no host,
// an empty host or a scheme other than ws and wss (the last is a connect failure, the others fail at once).
struct WebSocketUrlError {
  bool at_once = true;  // false: a connect failure that the fallback chain handles
  std::string text;
};
velmora::Result<WebSocketEndpoint, WebSocketUrlError> parse_websocket_url(std::string_view url);

}  // namespace service::transport
