#pragma once
// The error of every tunnel operation.
//
// Kept here, small, until the node's shared error values exist; then this file gives way to them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace tarnwick::tunnel {

enum class IpVersion : std::uint8_t { V4 = 0, V6 = 1, Both = 2 };
std::string_view to_string(IpVersion v);

enum class TunnelErrorKind {
  IOError,           // an operating-system error, carried whole
  InvalidPacket,     // text
  InvalidAddr,       // text
  InternalError,     // text
  ConnIdNotMatch,    // received id, expected id
  Timeout,           // an elapsed deadline
  Shutdown,          // no data
  NoDnsRecordFound,  // the IpVersion that found nothing
  Anyhow,            // a dynamic error: message, optional cause
};

struct TunnelError {
  TunnelError() = default;
  TunnelError(TunnelErrorKind k, std::string text) : kind(k), message(std::move(text)) {}

  TunnelErrorKind kind = TunnelErrorKind::Shutdown;
  std::string message;                  // text payload, or the dynamic error's message
  boost::system::error_code io;         // IOError: the system error (write-zero has none and a message)
  std::string cause;                    // Anyhow: the cause's display text, empty when none
  std::uint32_t received_id = 0;        // ConnIdNotMatch
  std::uint32_t expected_id = 0;        // ConnIdNotMatch
  IpVersion ip_version = IpVersion::Both;  // NoDnsRecordFound

  static TunnelError io_error(boost::system::error_code ec);
  static TunnelError write_zero(std::string text);
  static TunnelError invalid_packet(std::string text) { return {TunnelErrorKind::InvalidPacket, std::move(text)}; }
  static TunnelError invalid_addr(std::string text) { return {TunnelErrorKind::InvalidAddr, std::move(text)}; }
  static TunnelError internal(std::string text) { return {TunnelErrorKind::InternalError, std::move(text)}; }
  static TunnelError timeout() { return {TunnelErrorKind::Timeout, "deadline has elapsed"}; }
  static TunnelError shutdown() { return {TunnelErrorKind::Shutdown, {}}; }
  static TunnelError anyhow(std::string message, std::string cause = {});
  static TunnelError no_dns_record(IpVersion v);
};

// Display text, e.g. "io error: Connection refused" or "invalid packet: body too long".
std::string display(const TunnelError& e);
// Debug form: variant name and payload, e.g. InvalidPacket("body too long"), Shutdown.
std::string debug_string(const TunnelError& e);

}  // namespace tarnwick::tunnel
