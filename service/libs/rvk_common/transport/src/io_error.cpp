#include "service/transport/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace service::transport {

static IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    default:
      return IoErrorKind::Other;
  }
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoError os_error_from_errno(int code) {
  return IoError{kind_of_errno(code), std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")",
                 code};
}

IoError os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_from_errno(ec.value());
  }
  return IoError{IoErrorKind::Other, ec.message(), 0};
}

}  // namespace service::transport
