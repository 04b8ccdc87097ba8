#pragma once
// I/O errors of the transport and IPC layers: a kind and the message text that callers compare and log.

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace service::transport {

enum class IoErrorKind {
  InvalidData,
  InvalidInput,
  TimedOut,
  BrokenPipe,
  WriteZero,
  NotFound,
  ConnectionRefused,
  PermissionDenied,
  Other,
};

// The kind's name as debug forms print it ("InvalidData", "TimedOut", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno of an operating-system error, 0 otherwise
};

inline IoError io_error(IoErrorKind kind, std::string message) { return IoError{kind, std::move(message), 0}; }

// The runtime's time-out error.
inline IoError deadline_elapsed() { return io_error(IoErrorKind::TimedOut, "deadline has elapsed"); }

// An operating-system error as "<text> (os error <n>)".
IoError os_error(const boost::system::error_code& ec);
IoError os_error_from_errno(int code);

}  // namespace service::transport
