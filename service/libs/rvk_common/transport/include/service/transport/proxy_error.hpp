#pragma once
// The error of every proxy operation, with the texts callers show and log. Nothing in these texts comes from the
// proxy credentials: URL texts lose their user information before they are kept here.

#include <cstdint>
#include <string>

#include "service/transport/http_response_head.hpp"
#include "service/transport/io_error.hpp"

namespace service::transport {

enum class ProxyErrorKind {
  IoError,                              // "IO Error: " + the I/O error's text
  TargetParseError,                     // "Target parse error: " + text
  HttpParseError,                       // "HTTP parse error: " + the parser's text
  MaximumResponseHeaderLengthExceeded,  // "The maximum response header length is exceeded: " + length
  EndOfFile,                            // "The end of file is reached"
  UrlBadScheme,                         // "The url is error: " + text
  UrlParseScheme,                       // "The url parse error: " + the URL parser's text
  NoHttpCode,                           // "No HTTP code was found in the response"
  HttpCode200,                          // "The HTTP code is not equal 200: " + code
  AddressResolutionFailed,              // "The proxy address resolution failed: " + text
  NativeTlsError,                       // "The native tls error: " + the TLS implementation's text
};

struct ProxyError {
  ProxyErrorKind kind = ProxyErrorKind::IoError;
  IoError io;            // IoError
  std::string text;      // TargetParseError, HttpParseError, UrlBadScheme, UrlParseScheme,
                         // AddressResolutionFailed, NativeTlsError
  std::uint64_t number = 0;  // MaximumResponseHeaderLengthExceeded (length), HttpCode200 (code)

  static ProxyError io_error(IoError error) { return {ProxyErrorKind::IoError, std::move(error), {}, 0}; }
  static ProxyError with_text(ProxyErrorKind kind, std::string text) { return {kind, {}, std::move(text), 0}; }
  static ProxyError with_number(ProxyErrorKind kind, std::uint64_t n) { return {kind, {}, {}, n}; }
  static ProxyError unit(ProxyErrorKind kind) { return {kind, {}, {}, 0}; }
  static ProxyError http_parse(HttpHeadError error) {
    return with_text(ProxyErrorKind::HttpParseError, std::string(http_head_error_text(error)));
  }

  // The display text of the table above.
  std::string message() const;
  // The variant's name and its value in parentheses ("HttpCode200(407)", "EndOfFile").
  std::string debug() const;
};

// A proxy failure where the caller deals in I/O errors: the display text, with the kind of the underlying I/O error.
IoError to_io_error(const ProxyError& error);

}  // namespace service::transport
