/*
 * Builds tunnel errors and renders them in two forms. The factories fill only the fields that
 * belong to their kind, and the kind then decides which fields display and debug_string read. A
 * new kind therefore needs a case in both switches, or it prints as "?".
 */
#include "tunnel/tunnel_error.hpp"

namespace tarnwick::tunnel {
namespace {

// Escapes quotes and backslashes only, so a"b becomes "a\"b"; other characters, line breaks
// included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view to_string(IpVersion v) {
  switch (v) {
    case IpVersion::V4: return "V4";
    case IpVersion::V6: return "V6";
    case IpVersion::Both: return "Both";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "?";
}

// Stores the system's text as well as the code: display needs only the message, while debug_string
// also prints the number.
TunnelError TunnelError::io_error(boost::system::error_code ec) {
  TunnelError e{TunnelErrorKind::IOError, ec.message()};
  e.io = ec;
  return e;
}

// Leaves io at its default, which means no error; debug_string recognises a write-zero by just
// that.
TunnelError TunnelError::write_zero(std::string text) {
  TunnelError e{TunnelErrorKind::IOError, std::move(text)};
  return e;
}

TunnelError TunnelError::anyhow(std::string message, std::string cause) {
  TunnelError e{TunnelErrorKind::Anyhow, std::move(message)};
  e.cause = std::move(cause);
  return e;
}

TunnelError TunnelError::no_dns_record(IpVersion v) {
  TunnelError e{TunnelErrorKind::NoDnsRecordFound, {}};
  e.ip_version = v;
  return e;
}

std::string display(const TunnelError& e) {
  switch (e.kind) {
    case TunnelErrorKind::IOError: return "io error: " + e.message;
    case TunnelErrorKind::InvalidPacket: return "invalid packet: " + e.message;
    case TunnelErrorKind::InvalidAddr: return "invalid addr: " + e.message;
    case TunnelErrorKind::InternalError: return "internal error: " + e.message;
    case TunnelErrorKind::ConnIdNotMatch:
      return "conn id not match, received: " + std::to_string(e.received_id) +
             ", expected: " + std::to_string(e.expected_id);
    case TunnelErrorKind::Timeout: return "timeout: " + e.message;
    case TunnelErrorKind::Shutdown: return "tunnel shutdown";
    case TunnelErrorKind::NoDnsRecordFound:
      return "no dns record found: " + std::string(to_string(e.ip_version));
    // The cause is appended only when there is one: message "connect" with cause "refused" reads
    // "connect: refused", without a cause just "connect".
    case TunnelErrorKind::Anyhow: return e.cause.empty() ? e.message : e.message + ": " + e.cause;
  }
  return "?";
}

std::string debug_string(const TunnelError& e) {
  switch (e.kind) {
    case TunnelErrorKind::IOError:
      // Tests io, not the message, so an IOError must carry a real error code to be printed in the
      // Os form.
      if (!e.io) return "IOError(Custom { kind: WriteZero, error: " + quoted(e.message) + " })";
      return "IOError(Os { code: " + std::to_string(e.io.value()) + ", message: " + quoted(e.message) + " })";
    case TunnelErrorKind::InvalidPacket: return "InvalidPacket(" + quoted(e.message) + ")";
    case TunnelErrorKind::InvalidAddr: return "InvalidAddr(" + quoted(e.message) + ")";
    case TunnelErrorKind::InternalError: return "InternalError(" + quoted(e.message) + ")";
    case TunnelErrorKind::ConnIdNotMatch:
      return "ConnIdNotMatch(" + std::to_string(e.received_id) + ", " + std::to_string(e.expected_id) + ")";
    // Fixed text: the message of a timeout shows up in display only.
    case TunnelErrorKind::Timeout: return "Timeout(Elapsed(()))";
    case TunnelErrorKind::Shutdown: return "Shutdown";
    case TunnelErrorKind::NoDnsRecordFound:
      return "NoDnsRecordFound(" + std::string(to_string(e.ip_version)) + ")";
    case TunnelErrorKind::Anyhow:
      return "Anyhow(" + quoted(e.message) + (e.cause.empty() ? "" : ", cause: " + quoted(e.cause)) + ")";
  }
  return "?";
}

}  // namespace tarnwick::tunnel
