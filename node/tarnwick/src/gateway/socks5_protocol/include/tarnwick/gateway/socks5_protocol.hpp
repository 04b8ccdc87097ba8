#pragma once
// The SOCKS5 wire format (RFC 1928) as the node's server reads and writes it: the client's greeting and request,
// the destination address inside the request, and the server's replies.
//
// The decoders take the bytes received so far and say whether they are complete, need more (and how many in all),
// or are refused. A refusal is decided as early as the bytes allow (an unsupported command is known from the
// fourth byte, before any address byte arrives), so a session reads exactly what each step needs.
//
// Threads: plain functions over plain values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmora/net/socket_addr.hpp"

namespace tarnwick::gateway::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;

// The reply's outcome; its wire byte is reply_byte() (TtlExpired shares 0x06 with ConnectionTimeout).
enum class ReplyCode : std::uint8_t {
  Succeeded,
  GeneralFailure,
  ConnectionNotAllowed,
  NetworkUnreachable,
  HostUnreachable,
  ConnectionRefused,
  ConnectionTimeout,
  TtlExpired,
  CommandNotSupported,
  AddressTypeNotSupported,
};
std::uint8_t reply_byte(ReplyCode code);
std::string_view reply_name(ReplyCode code);

enum class Command : std::uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };

struct DomainTarget {
  std::string name;  // valid UTF-8, 0 to 255 bytes
  std::uint16_t port = 0;
  auto operator<=>(const DomainTarget&) const = default;
};
// A request's destination: a socket address (IPv6 with flow information and scope 0) or a name and port.
struct TargetAddr {
  std::variant<velmora::net::SocketAddr, DomainTarget> value;
  bool is_domain() const { return value.index() == 1; }
  auto operator<=>(const TargetAddr&) const = default;
};
// "192.0.2.1:443", "[2001:db8::1]:443", "myhost:443".
std::string target_addr_text(const TargetAddr& target);

// Why bytes were refused.
enum class DecodeFault : std::uint8_t {
  UnsupportedVersion,   // VER is not 5 (greeting or request)
  CommandNotSupported,  // CMD is not CONNECT
  UnknownAddressType,   // ATYP is none of 1, 3, 4
  DomainNotUtf8,        // the name's bytes are not UTF-8
};
std::string_view fault_text(DecodeFault fault);

// What a decoder made of the bytes so far.
template <class T>
struct Decoded {
  enum class State : std::uint8_t { Incomplete, Complete, Refused };
  State state = State::Incomplete;
  // Incomplete: the bytes needed in all (always more than given). Complete: the bytes the message took.
  std::size_t size = 0;
  T value{};
  DecodeFault fault{};
  std::uint8_t offending = 0;  // the refused byte (VER, CMD or ATYP)

  bool incomplete() const { return state == State::Incomplete; }
  bool complete() const { return state == State::Complete; }
  bool refused() const { return state == State::Refused; }
};

struct Greeting {
  std::vector<std::uint8_t> methods;
  bool offers_no_auth() const;
};

struct Request {
  Command command = Command::Connect;
  std::uint8_t reserved = 0;  // never checked
  std::uint8_t address_type = 0;
  TargetAddr target;
};

// VER NMETHODS METHODS...
Decoded<Greeting> decode_greeting(std::span<const std::uint8_t> bytes);
// VER CMD RSV ATYP DST.ADDR DST.PORT. VER, then CMD, then ATYP are checked as soon as each is present.
Decoded<Request> decode_request(std::span<const std::uint8_t> bytes);
// DST.ADDR DST.PORT for `address_type` (1 IPv4, 3 domain, 4 IPv6).
Decoded<TargetAddr> decode_address(std::uint8_t address_type, std::span<const std::uint8_t> bytes);

// VER REP RSV ATYP BND.ADDR BND.PORT: 10 bytes for an IPv4 bound address, 22 for IPv6.
std::vector<std::uint8_t> build_reply(ReplyCode code, const velmora::net::SocketAddr& bound);
// The two bytes answering a greeting.
std::array<std::uint8_t, 2> method_reply(const Greeting& greeting);

}  // namespace tarnwick::gateway::socks5
