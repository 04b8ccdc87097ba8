#pragma once
// HTTP clients of the service on libcurl: one TLS backend each (the transport's native or built-in trust set-up
// handed to libcurl's SSL context), certificate checks switchable per client, and only the configured proxy: the
// environment's proxy variables are never used.
//
// Threads: `send` blocks the calling thread; `send_async` runs the same transfer on the clients' blocking pool and
// resumes the caller on its own executor. Both may be used from any thread.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/common/tls_cache.hpp"
#include "velmora/base/result.hpp"
#include "velmora/http/client.hpp"

namespace service::rvks_http {

using common::TlsType;

struct HttpClient {
  TlsType backend = TlsType::Plain;  // Plain: libcurl's own TLS defaults (a default client)
  bool accept_invalid = false;
  velmora::http::Proxy proxy;  // empty url: no proxy, the environment's neither
  std::optional<std::chrono::milliseconds> timeout;
};

// The blocking client: 30 s per request. A proxy setting that cannot be used is logged and replaced by a default
// client (default TLS, certificates checked, no proxy).
HttpClient create_http_client(TlsType backend, bool accept_invalid);
// The same for asynchronous use, without a time limit of its own.
HttpClient create_http_client_async(TlsType backend, bool accept_invalid);

struct HttpError {
  // The connection, the TLS handshake or a time-out failed (libcurl's resolve, connect, TLS and time-out codes).
  bool connection_failure = false;
  std::string message;
  long status = 0;  // the status when a response had begun
};

// `request` as this client sends it: its TLS set-up, certificate policy, proxy and time limit replace the
// request's own.
velmora::Result<velmora::http::Response, HttpError> send(const HttpClient& client, velmora::http::Request request);
boost::asio::awaitable<velmora::Result<velmora::http::Response, HttpError>> send_async(HttpClient client,
                                                                                      velmora::http::Request request);

}  // namespace service::rvks_http
