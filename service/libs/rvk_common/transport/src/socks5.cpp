#include "service/transport/socks5.hpp"

#include <array>

#include "velmora/base/byte_order.hpp"

namespace service::transport {

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kPasswordVersion = 0x01;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kAddressIpv4 = 0x01;
constexpr std::uint8_t kAddressDomain = 0x03;
constexpr std::uint8_t kAddressIpv6 = 0x04;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr const char* kUnexpectedEnd = "unexpected end of the SOCKS5 reply";

IoError socks_error(std::string text) { return io_error(IoErrorKind::Other, std::move(text)); }

std::string reply_code_text(std::uint8_t code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown SOCKS5 reply code " + std::to_string(code);
  }
}

}  // namespace

velmora::Bytes socks5_greeting(bool with_credentials) {
  if (with_credentials) return {kVersion, 2, kSocks5NoAuthentication, kSocks5UsernamePassword};
  return {kVersion, 1, kSocks5NoAuthentication};
}

velmora::Result<velmora::Bytes, IoError> socks5_password_request(const Socks5Credentials& credentials) {
  if (credentials.username.size() > 255)
    return velmora::err(io_error(IoErrorKind::InvalidInput, "SOCKS5 user name longer than 255 bytes"));
  if (credentials.password.size() > 255)
    return velmora::err(io_error(IoErrorKind::InvalidInput, "SOCKS5 password longer than 255 bytes"));
  velmora::Bytes out{kPasswordVersion, static_cast<std::uint8_t>(credentials.username.size())};
  out.insert(out.end(), credentials.username.begin(), credentials.username.end());
  out.push_back(static_cast<std::uint8_t>(credentials.password.size()));
  out.insert(out.end(), credentials.password.begin(), credentials.password.end());
  return out;
}

velmora::Result<velmora::Bytes, IoError> socks5_connect_request(const Socks5Target& target) {
  velmora::Bytes out{kVersion, kConnect, 0x00};
  if (const auto* address = std::get_if<asio::ip::address>(&target.host)) {
    if (address->is_v4()) {
      out.push_back(kAddressIpv4);
      const auto bytes = address->to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(kAddressIpv6);
      const auto bytes = address->to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    const std::string& name = std::get<std::string>(target.host);
    if (name.size() > 255)
      return velmora::err(io_error(IoErrorKind::InvalidInput, "SOCKS5 target host name longer than 255 bytes"));
    out.push_back(kAddressDomain);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  velmora::append_be16(out, target.port);
  return out;
}

velmora::Result<std::uint8_t, IoError> decode_socks5_method_choice(std::span<const std::uint8_t, 2> reply,
                                                                   bool with_credentials) {
  if (reply[0] != kVersion) return velmora::err(socks_error("invalid SOCKS5 response version"));
  if (reply[1] == kNoAcceptableMethod)
    return velmora::err(socks_error("the SOCKS5 proxy accepts none of the offered authentication methods"));
  if (reply[1] == kSocks5NoAuthentication || (with_credentials && reply[1] == kSocks5UsernamePassword))
    return reply[1];
  return velmora::err(socks_error("the SOCKS5 proxy chose an authentication method that was not offered"));
}

velmora::Result<void, IoError> decode_socks5_password_reply(std::span<const std::uint8_t, 2> reply) {
  if (reply[0] != kPasswordVersion) return velmora::err(socks_error("invalid SOCKS5 authentication response version"));
  if (reply[1] != 0) return velmora::err(socks_error("SOCKS5 username/password authentication failed"));
  return {};
}

velmora::Result<Socks5ReplyStep, IoError> decode_socks5_connect_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 1 && bytes[0] != kVersion) return velmora::err(socks_error("invalid SOCKS5 response version"));
  if (bytes.size() >= 2 && bytes[1] != 0) return velmora::err(socks_error(reply_code_text(bytes[1])));
  if (bytes.size() >= 3 && bytes[2] != 0) return velmora::err(socks_error("invalid reserved byte in the SOCKS5 reply"));
  if (bytes.size() < 5) return Socks5ReplyStep{Socks5ReplyNeedsMore{5}};
  size_t address_length = 0;
  switch (bytes[3]) {
    case kAddressIpv4: address_length = 4; break;
    case kAddressIpv6: address_length = 16; break;
    case kAddressDomain: address_length = 1 + size_t{bytes[4]}; break;
    default: return velmora::err(socks_error("invalid address type in the SOCKS5 reply"));
  }
  const size_t total = 4 + address_length + 2;
  if (bytes.size() < total) return Socks5ReplyStep{Socks5ReplyNeedsMore{total}};
  Socks5Bound bound;
  const std::uint8_t* address = bytes.data() + 4;
  if (bytes[3] == kAddressIpv4) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(address, address + 4, v4.begin());
    bound.host = asio::ip::address(asio::ip::address_v4(v4));
  } else if (bytes[3] == kAddressIpv6) {
    asio::ip::address_v6::bytes_type v6;
    std::copy(address, address + 16, v6.begin());
    bound.host = asio::ip::address(asio::ip::address_v6(v6));
  } else {
    bound.host = std::string(reinterpret_cast<const char*>(address + 1), bytes[4]);
  }
  bound.port = velmora::load_be16(bytes.data() + total - 2);
  return Socks5ReplyStep{std::move(bound)};
}

asio::awaitable<velmora::Result<Socks5Bound, IoError>> socks5_connect(
    ByteStream& stream, const Socks5Target& target, const std::optional<Socks5Credentials>& credentials) {
  // Requests are checked before the first byte goes out.
  VELMORA_CO_TRY(velmora::Bytes request, socks5_connect_request(target));
  std::optional<velmora::Bytes> password_request;
  if (credentials) {
    VELMORA_CO_TRY(velmora::Bytes bytes, socks5_password_request(*credentials));
    password_request = std::move(bytes);
  }

  VELMORA_CO_TRY_VOID(co_await write_all(stream, socks5_greeting(credentials.has_value())));
  std::array<std::uint8_t, 2> choice;
  VELMORA_CO_TRY_VOID(co_await read_exact(stream, choice, kUnexpectedEnd));
  VELMORA_CO_TRY(std::uint8_t method, decode_socks5_method_choice(choice, credentials.has_value()));
  if (method == kSocks5UsernamePassword) {
    VELMORA_CO_TRY_VOID(co_await write_all(stream, *password_request));
    std::array<std::uint8_t, 2> status;
    VELMORA_CO_TRY_VOID(co_await read_exact(stream, status, kUnexpectedEnd));
    VELMORA_CO_TRY_VOID(decode_socks5_password_reply(status));
  }

  VELMORA_CO_TRY_VOID(co_await write_all(stream, request));
  // The reply is read in two steps, so nothing after it is taken from the stream.
  velmora::Bytes reply(5);
  VELMORA_CO_TRY_VOID(co_await read_exact(stream, reply, kUnexpectedEnd));
  VELMORA_CO_TRY(Socks5ReplyStep step, decode_socks5_connect_reply(reply));
  if (auto* more = std::get_if<Socks5ReplyNeedsMore>(&step)) {
    reply.resize(more->total);
    VELMORA_CO_TRY_VOID(co_await read_exact(stream, std::span<std::uint8_t>(reply).subspan(5), kUnexpectedEnd));
    VELMORA_CO_TRY(Socks5ReplyStep full, decode_socks5_connect_reply(reply));
    step = std::move(full);
  }
  co_return std::get<Socks5Bound>(std::move(step));
}

}  // namespace service::transport
