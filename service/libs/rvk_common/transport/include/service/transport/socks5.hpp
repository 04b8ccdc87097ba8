#pragma once
// The client side of a SOCKS version 5 CONNECT (RFC 1928) with optional username/password authentication
// (RFC 1929), over a connection already open to the proxy.
//
// The reply decoders read what the proxy sends; they are pure so that they can be fed any bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "service/transport/byte_stream.hpp"
#include "service/transport/io_error.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

namespace asio = boost::asio;

// Where the proxy is asked to connect: an IP address or a host name it resolves itself.
struct Socks5Target {
  std::variant<asio::ip::address, std::string> host;
  std::uint16_t port = 0;
};

struct Socks5Credentials {
  std::string username;
  std::string password;
};

inline constexpr std::uint8_t kSocks5NoAuthentication = 0x00;
inline constexpr std::uint8_t kSocks5UsernamePassword = 0x02;

// The greeting: version 5 and the methods offered (no authentication, and username/password when credentials are
// given).
velmora::Bytes socks5_greeting(bool with_credentials);
// The RFC 1929 request; fields longer than 255 bytes are refused rather than cut.
velmora::Result<velmora::Bytes, IoError> socks5_password_request(const Socks5Credentials& credentials);
// The CONNECT request; a host name longer than 255 bytes is refused.
velmora::Result<velmora::Bytes, IoError> socks5_connect_request(const Socks5Target& target);

// The method the proxy chose (two bytes: version 5, method), checked against what was offered.
velmora::Result<std::uint8_t, IoError> decode_socks5_method_choice(std::span<const std::uint8_t, 2> reply,
                                                                   bool with_credentials);
// The answer to the password request (two bytes: version 1, status 0 for success).
velmora::Result<void, IoError> decode_socks5_password_reply(std::span<const std::uint8_t, 2> reply);

// The CONNECT reply: version 5, reply code, reserved 0, address type, bound address, bound port.
struct Socks5Bound {
  std::variant<asio::ip::address, std::string> host;
  std::uint16_t port = 0;
};
struct Socks5ReplyNeedsMore {
  std::size_t total = 0;  // the reply's whole length, once its first five bytes are known; else 5
};
using Socks5ReplyStep = std::variant<Socks5ReplyNeedsMore, Socks5Bound>;
// Decodes the reply at the front of `bytes`; NeedsMore while they are fewer than the reply's length.
velmora::Result<Socks5ReplyStep, IoError> decode_socks5_connect_reply(std::span<const std::uint8_t> bytes);

// Runs the whole handshake on `stream`: greeting, authentication when the proxy asks for it, CONNECT. Bytes after
// the reply are left in the stream. Time limits are the caller's.
asio::awaitable<velmora::Result<Socks5Bound, IoError>> socks5_connect(ByteStream& stream, const Socks5Target& target,
                                                                     const std::optional<Socks5Credentials>& credentials);

}  // namespace service::transport
