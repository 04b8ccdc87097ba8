/*
 * Stateless decoders and builders for the SOCKS5 handshake. Each decoder looks at the whole buffer
 * from its start again on every call, so a caller appends bytes and retries until the result is
 * complete or refused. decode_request checks the fixed four bytes and hands the rest to
 * decode_address, then shifts the size it gets back by four. method_reply and build_reply produce
 * the bytes for the answers.
 */
#include "tarnwick/gateway/socks5_protocol.hpp"

#include <algorithm>
#include <string_view>

#include "velmora/base/utf8.hpp"

namespace tarnwick::gateway::socks5 {
namespace {

// `total` counts from the start of the decoder's own input, not the bytes still missing.
template <class T>
Decoded<T> need(std::size_t total) {
  Decoded<T> out;
  out.state = Decoded<T>::State::Incomplete;
  out.size = total;
  return out;
}

template <class T>
Decoded<T> refuse(DecodeFault fault, std::uint8_t offending) {
  Decoded<T> out;
  out.state = Decoded<T>::State::Refused;
  out.fault = fault;
  out.offending = offending;
  return out;
}

// Network byte order: 0x01 0xBB gives 443. The caller must have checked that `at + 1` is inside
// `bytes`.
std::uint16_t port_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::uint8_t reply_byte(ReplyCode code) {
  // Indexed by the enum's position, so the order must follow ReplyCode: TtlExpired is at 7 and
  // gives 6, CommandNotSupported at 8 gives 7. A code added to the enum needs an entry here and in
  // reply_name.
  static constexpr std::array<std::uint8_t, 10> kBytes = {0, 1, 2, 3, 4, 5, 6, 6, 7, 8};
  return kBytes[static_cast<std::size_t>(code)];
}

std::string_view reply_name(ReplyCode code) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Succeeded",         "GeneralFailure",    "ConnectionNotAllowed", "NetworkUnreachable",  "HostUnreachable",
      "ConnectionRefused", "ConnectionTimeout", "TtlExpired",           "CommandNotSupported", "AddressTypeNotSupported"};
  return kNames[static_cast<std::size_t>(code)];
}

std::string_view fault_text(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::UnsupportedVersion: return "Unsupported SOCKS version";
    case DecodeFault::CommandNotSupported: return "Command not supported";
    case DecodeFault::UnknownAddressType: return "Unknown address type";
    case DecodeFault::DomainNotUtf8: return "Malformed UTF-8";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn when a new
  // fault is left out above.
  return "?";
}

std::string target_addr_text(const TargetAddr& target) {
  if (const auto* domain = std::get_if<DomainTarget>(&target.value)) {
    return domain->name + ":" + std::to_string(domain->port);
  }
  return velmora::net::to_string(std::get<velmora::net::SocketAddr>(target.value));
}

bool Greeting::offers_no_auth() const {
  return std::find(methods.begin(), methods.end(), kMethodNoAuth) != methods.end();
}

Decoded<Greeting> decode_greeting(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return need<Greeting>(2);
  if (bytes[0] != kVersion) return refuse<Greeting>(DecodeFault::UnsupportedVersion, bytes[0]);
  if (bytes.size() < 2) return need<Greeting>(2);
  // At most 2 + 255 = 257. A count of zero completes at two bytes with no methods, which
  // method_reply answers with 0xFF.
  const std::size_t total = 2 + std::size_t{bytes[1]};
  if (bytes.size() < total) return need<Greeting>(total);
  Decoded<Greeting> out;
  out.state = Decoded<Greeting>::State::Complete;
  out.size = total;
  // Bytes beyond `total` are left alone; `size` tells the caller where the next message starts.
  out.value.methods.assign(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(total));
  return out;
}

Decoded<TargetAddr> decode_address(std::uint8_t address_type, std::span<const std::uint8_t> bytes) {
  Decoded<TargetAddr> out;
  switch (address_type) {
    case 0x01: {
      if (bytes.size() < 6) return need<TargetAddr>(6);
      velmora::net::Ipv4Addr v4;
      std::copy_n(bytes.begin(), 4, v4.octets.begin());
      out.value.value = velmora::net::SocketAddr{velmora::net::IpAddr(v4), port_at(bytes, 4), 0};
      out.size = 6;
      break;
    }
    case 0x04: {
      if (bytes.size() < 18) return need<TargetAddr>(18);
      velmora::net::Ipv6Addr v6;
      std::copy_n(bytes.begin(), 16, v6.octets.begin());
      out.value.value = velmora::net::SocketAddr{velmora::net::IpAddr(v6), port_at(bytes, 16), 0};
      out.size = 18;
      break;
    }
    case 0x03: {
      // The shortest form, an empty name and its port. Once the length byte is there the demand
      // may grow: "myhost" needs 1 + 6 + 2 = 9.
      if (bytes.empty()) return need<TargetAddr>(1 + 2);
      const std::size_t length = bytes[0];
      const std::size_t total = 1 + length + 2;
      if (bytes.size() < total) return need<TargetAddr>(total);
      std::string name(reinterpret_cast<const char*>(bytes.data() + 1), length);
      // Runs only when the name and port are all present, so a malformed name is refused at the
      // end; the byte reported is the address type, not the bad character.
      if (!velmora::is_valid_utf8(name)) return refuse<TargetAddr>(DecodeFault::DomainNotUtf8, address_type);
      out.value.value = DomainTarget{std::move(name), port_at(bytes, 1 + length)};
      out.size = total;
      break;
    }
    default: return refuse<TargetAddr>(DecodeFault::UnknownAddressType, address_type);
  }
  // Only the three branches that filled in a value and size get here; the others returned early.
  out.state = Decoded<TargetAddr>::State::Complete;
  return out;
}

Decoded<Request> decode_request(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return need<Request>(4);
  if (bytes[0] != kVersion) return refuse<Request>(DecodeFault::UnsupportedVersion, bytes[0]);
  if (bytes.size() < 2) return need<Request>(4);
  // Bind and UdpAssociate have names in Command but are refused here like any unknown byte.
  if (bytes[1] != static_cast<std::uint8_t>(Command::Connect)) {
    return refuse<Request>(DecodeFault::CommandNotSupported, bytes[1]);
  }
  if (bytes.size() < 4) return need<Request>(4);
  const std::uint8_t address_type = bytes[3];
  // Exactly four bytes give an empty span, which still refuses an unknown type or yields the first
  // size to ask for.
  auto address = decode_address(address_type, bytes.subspan(4));
  if (address.refused()) return refuse<Request>(address.fault, address.offending);
  // The address decoder does not count the four bytes before it: an IPv4 request needs 4 + 6 = 10
  // in all.
  if (address.incomplete()) return need<Request>(4 + address.size);
  Decoded<Request> out;
  out.state = Decoded<Request>::State::Complete;
  out.size = 4 + address.size;
  out.value.command = Command::Connect;
  out.value.reserved = bytes[2];
  out.value.address_type = address_type;
  out.value.target = std::move(address.value);
  return out;
}

std::vector<std::uint8_t> build_reply(ReplyCode code, const velmora::net::SocketAddr& bound) {
  std::vector<std::uint8_t> out = {kVersion, reply_byte(code), 0x00};
  // The address type byte must agree with the length that follows, since the client uses it to
  // find the end of the reply.
  if (bound.is_v4()) {
    out.push_back(0x01);
    out.insert(out.end(), bound.ip.v4().octets.begin(), bound.ip.v4().octets.end());
  } else {
    out.push_back(0x04);
    out.insert(out.end(), bound.ip.v6().octets.begin(), bound.ip.v6().octets.end());
  }
  // High byte first, the reverse of port_at: 443 goes out as 0x01 0xBB.
  out.push_back(static_cast<std::uint8_t>(bound.port >> 8));
  out.push_back(static_cast<std::uint8_t>(bound.port & 0xFF));
  return out;
}

std::array<std::uint8_t, 2> method_reply(const Greeting& greeting) {
  return {kVersion, greeting.offers_no_auth() ? kMethodNoAuth : kMethodNoneAcceptable};
}

}  // namespace tarnwick::gateway::socks5
