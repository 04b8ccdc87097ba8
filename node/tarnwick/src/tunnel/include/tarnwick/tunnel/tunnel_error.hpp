#pragma once
// The tunnels raise the node's shared TunnelError (tarnwick/common/error_enums.hpp); these helpers build its
// variants the way the tunnel code needs them and give its two texts under the names the rest of this folder uses.

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/common/ip_version.hpp"

namespace tarnwick::tunnel {

using TunnelError = common::TunnelError;
using IpVersion = common::IpVersion;

inline std::string_view to_string(IpVersion v) { return common::debug_name(v); }

// An operating-system error carried whole.
TunnelError io_error(const boost::system::error_code& ec);
// The write-zero I/O error: the transport took no byte ("failed to write frame to transport").
TunnelError write_zero_error();
inline TunnelError invalid_packet(std::string text) { return TunnelError::InvalidPacket{std::move(text)}; }
inline TunnelError invalid_addr(std::string text) { return TunnelError::InvalidAddr{std::move(text)}; }
inline TunnelError internal_error(std::string text) { return TunnelError::InternalError{std::move(text)}; }
inline TunnelError timeout_error() { return TunnelError::Timeout{common::Elapsed{}}; }
inline TunnelError shutdown_error() { return TunnelError::Shutdown{}; }
inline TunnelError dynamic_error(common::Error error) { return TunnelError::DynamicError{std::move(error)}; }
inline TunnelError no_dns_record(IpVersion v) { return TunnelError::NoDnsRecordFound{v}; }

// The debug form of an operating-system error as the tunnels log it: that of its IOError.
inline std::string io_debug(const boost::system::error_code& ec) { return io_error(ec).debug(); }
// The debug form of the operating-system error itself, Os { code: 104, message: "Connection reset by peer" }: what
// a log line shows of an error that has not become a TunnelError.
inline std::string os_error_debug(const boost::system::error_code& ec) {
  return common::debug_io_error(std::error_code(ec.value(), ec.category()), false);
}
// The system error inside an IOError, or none.
std::error_code io_code(const TunnelError& e);

inline std::string display(const TunnelError& e) { return e.message(); }
inline std::string debug_string(const TunnelError& e) { return e.debug(); }

}  // namespace tarnwick::tunnel
