#pragma once
// The head of an HTTP/1.x response as a proxy answers a CONNECT: status line, then header fields, then an empty
// line. Written for the proxy handshake, which reads the head up to CR LF CR LF and needs the status code.
//
// Accepted: leading empty lines; "HTTP/1." and one digit; one space; three digits; optionally a space and a reason
// of tabs, spaces, visible characters and bytes 0x80-0xFF; header fields of token characters, ":", optional spaces
// or tabs, and a value of the same characters as the reason (surrounding spaces and tabs removed). Lines end with
// CR LF or a bare LF. Continuation lines (a field line starting with a space) are refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::transport {

enum class HttpHeadError {
  HeaderName,      // "invalid header name"
  HeaderValue,     // "invalid header value"
  NewLine,         // "invalid new line"
  Status,          // "invalid response status"
  TooManyHeaders,  // "too many headers"
  Version,         // "invalid HTTP version"
};

std::string_view http_head_error_text(HttpHeadError error);

struct HttpHeaderField {
  std::string name;
  std::string value;
};

struct HttpResponseHead {
  // Set as soon as the status line's code has been read, also when the head is not complete.
  std::optional<std::uint16_t> code;
  std::uint8_t minor_version = 0;
  std::string reason;
  std::vector<HttpHeaderField> fields;
  // The empty line after the fields was reached; `consumed` bytes make up the head.
  bool complete = false;
  std::size_t consumed = 0;
};

// Parses `text` with room for at most `max_fields` header fields (one more is TooManyHeaders).
velmora::Result<HttpResponseHead, HttpHeadError> parse_http_response_head(std::string_view text,
                                                                          std::size_t max_fields);

}  // namespace service::transport
