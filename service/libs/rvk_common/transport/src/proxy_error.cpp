#include "service/transport/proxy_error.hpp"

#include "velmora/base/debug_quote.hpp"

namespace service::transport {

namespace {

std::string_view kind_name(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::IoError: return "IoError";
    case ProxyErrorKind::TargetParseError: return "TargetParseError";
    case ProxyErrorKind::HttpParseError: return "HttpParseError";
    case ProxyErrorKind::MaximumResponseHeaderLengthExceeded: return "MaximumResponseHeaderLengthExceeded";
    case ProxyErrorKind::EndOfFile: return "EndOfFile";
    case ProxyErrorKind::UrlBadScheme: return "UrlBadScheme";
    case ProxyErrorKind::UrlParseScheme: return "UrlParseScheme";
    case ProxyErrorKind::NoHttpCode: return "NoHttpCode";
    case ProxyErrorKind::HttpCode200: return "HttpCode200";
    case ProxyErrorKind::AddressResolutionFailed: return "AddressResolutionFailed";
    case ProxyErrorKind::NativeTlsError: return "NativeTlsError";
  }
  return "IoError";
}

}  // namespace

std::string ProxyError::message() const {
  switch (kind) {
    case ProxyErrorKind::IoError: return "IO Error: " + io.message;
    case ProxyErrorKind::TargetParseError: return "Target parse error: " + text;
    case ProxyErrorKind::HttpParseError: return "HTTP parse error: " + text;
    case ProxyErrorKind::MaximumResponseHeaderLengthExceeded:
      return "The maximum response header length is exceeded: " + std::to_string(number);
    case ProxyErrorKind::EndOfFile: return "The end of file is reached";
    case ProxyErrorKind::UrlBadScheme: return "The url is error: " + text;
    case ProxyErrorKind::UrlParseScheme: return "The url parse error: " + text;
    case ProxyErrorKind::NoHttpCode: return "No HTTP code was found in the response";
    case ProxyErrorKind::HttpCode200: return "The HTTP code is not equal 200: " + std::to_string(number);
    case ProxyErrorKind::AddressResolutionFailed: return "The proxy address resolution failed: " + text;
    case ProxyErrorKind::NativeTlsError: return "The native tls error: " + text;
  }
  return text;
}

std::string ProxyError::debug() const {
  const std::string name(kind_name(kind));
  switch (kind) {
    case ProxyErrorKind::IoError:
      return name + "(Custom { kind: " + std::string(io_error_kind_name(io.kind)) + ", error: " +
             velmora::quote_debug(io.message) + " })";
    case ProxyErrorKind::MaximumResponseHeaderLengthExceeded:
    case ProxyErrorKind::HttpCode200:
      return name + "(" + std::to_string(number) + ")";
    case ProxyErrorKind::EndOfFile:
    case ProxyErrorKind::NoHttpCode:
      return name;
    default:
      return name + "(" + velmora::quote_debug(text) + ")";
  }
}

IoError to_io_error(const ProxyError& error) {
  if (error.kind == ProxyErrorKind::IoError) {
    IoError io = error.io;
    io.message = error.message();
    return io;
  }
  return transport::io_error(IoErrorKind::Other, error.message());
}

}  // namespace service::transport
