#pragma once
// HTTP requests over libcurl: a request record in, a response record or an error out. The one place that drives
// libcurl; every program's HTTP client goes through it.
//
// Every transfer: no signals (safe on any thread), certificates and host names checked against the system's
// authorities or the given file, only the schemes the request allows. Header lines holding a line break or NUL
// are refused before anything is sent (they would smuggle headers of their own).
//
// Blocking: perform() returns when the transfer has ended. Any thread; the callbacks run on the calling thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::http {

struct Proxy {
  // libcurl's proxy address ("socks5h://host:port", "http://host:port"); empty: no proxy at all, not even one
  // from the environment. A given proxy is used for every host (the environment's no_proxy is not consulted).
  std::string url;
  std::string username;  // empty: none
  std::string password;
};

// The response's head, as it stands when the first byte of its body arrives.
struct Head {
  long status = 0;
  // The Location header made absolute against the address asked for, as libcurl's own redirect handling makes it;
  // empty when there is none.
  std::string redirect_url;
};

struct Request {
  std::string url;
  // The request method as sent ("GET", "POST", ...); empty: GET.
  std::string method;
  // Sent as the request's body when given.
  std::optional<std::string> body;
  // Whole header lines, "Name: value" (libcurl drops "Name:" with nothing after it: "Name;" sends an empty value).
  std::vector<std::string> headers;
  std::string user_agent;  // empty: none
  // Decodes a compressed body (gzip, deflate, ...) as libcurl can; an Accept-Encoding line among `headers` is sent
  // as it is, else libcurl names every encoding it can decode. False: the body as it came.
  bool decode_content = false;
  bool http_1_1_only = false;

  // The schemes the request may use, libcurl's list ("https", "http,https").
  std::string protocols = "http,https";
  // Redirects are followed only when `max_redirects` > 0, and then only to `redirect_protocols` (empty: libcurl's
  // default).
  long max_redirects = 0;
  std::string redirect_protocols;

  // Extra certificate authorities to trust (a PEM file); empty: the system's.
  std::string ca_file;
  // False: neither the certificate chain nor the host name is checked (a caller's explicit, logged choice).
  bool verify_certificates = true;
  // Called with the transfer's OpenSSL SSL_CTX* before its handshake (libcurl's SSL context hook), so that a
  // caller can put its own trust store and protocol floor in place; false fails the transfer.
  std::function<bool(void* ssl_ctx)> configure_tls;
  // libcurl's "connect to" overrides, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; the address itself stays as
  // it is, so that the Host header and the certificate check still see the real host.
  std::vector<std::string> connect_to;
  // None: libcurl's default (the environment's proxy variables).
  std::optional<Proxy> proxy;

  // The whole transfer; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Connecting (name resolution and TLS included); none: libcurl's default.
  std::optional<std::chrono::seconds> connect_timeout;
  // Less than `stall_bytes_per_second` (one byte unless set) for this long ends the transfer.
  std::optional<std::chrono::seconds> stall_timeout;
  long stall_bytes_per_second = 1;
  // From the moment the request has gone out to the response's end (connecting keeps its own limit).
  std::optional<std::chrono::milliseconds> response_timeout;

  // The body is kept in the response up to this many bytes; more ends the transfer (ErrorKind::kTooLarge).
  // Unused when `on_body` takes the body.
  std::size_t max_body = static_cast<std::size_t>(-1);
  // Takes the body as it arrives instead of the response; false ends the transfer (ErrorKind::kStopped).
  std::function<bool(std::string_view chunk)> on_body;
  // Called once, when the first byte of the body arrives; false ends the transfer before that byte is taken.
  std::function<bool(const Head& head)> on_head;
  // Every header line as received (its line end included), interim responses' lines too.
  std::function<void(std::string_view line)> on_header_line;
  // Asked several times a second, also while nothing arrives; false ends the transfer (ErrorKind::kStopped).
  std::function<bool()> keep_going;
};

struct Response {
  long status = 0;
  std::string body;  // empty when `on_body` took it
  // The address a redirect that was not followed names (libcurl's resolution of its Location); empty: none.
  std::string redirect_url;
};

enum class ErrorKind {
  kCannotStart,    // libcurl could not make a transfer
  kBadHeader,      // a header line holds CR, LF or NUL
  kTooLarge,       // the body passed `max_body`
  kStopped,        // a callback (on_body, on_head, keep_going) ended the transfer
  kResponseLate,   // no complete response within `response_timeout`
  kTransfer,       // libcurl's own failure (resolve, connect, TLS, time-out, ...)
};

struct Error {
  ErrorKind kind = ErrorKind::kTransfer;
  // libcurl's text of its failure ("Timeout was reached"), or what the kind says.
  std::string message;
  // The response's status when one had arrived, else 0.
  long status = 0;
  // libcurl's own code of a kTransfer failure (CURLcode), 0 otherwise.
  int curl_code = 0;
};

Result<Response, Error> perform(const Request& request);

// libcurl's URL parser's verdict on `url`: its error text when it refuses it.
Result<void, std::string> check_url(const std::string& url);

}  // namespace velmora::http
