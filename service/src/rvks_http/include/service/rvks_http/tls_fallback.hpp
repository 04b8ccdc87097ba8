#pragma once
// Finding by trying the TLS set-up under which a server answers, and remembering it in the TLS cache: a probed
// blocking client (a HEAD request before it is handed out) and a JSON POST that retries with other set-ups when the
// connection fails. The TLS URL is the one whose cache key receives the result; callers make it the request URL,
// except that a plain request through an HTTPS proxy uses the proxy's URL.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/api/api_post.hpp"
#include "service/rvks_http/http_client.hpp"

namespace service::rvks_http {

// Always a client: when every try failed, the caller's own request reports the error. Blocks for each HEAD (30 s).
HttpClient create_probed_http_client(const std::string& request_url, const std::string& tls_url, TlsType backend,
                                     bool backend_cached, std::optional<bool> accept_invalid,
                                     std::optional<bool> initial_accept_invalid);

// Tries at most: built-in verifying, built-in accepting invalid certificates, native verifying, native accepting
// (the accepting tries only while "allow-insecure-tls-fallback" is "Y"); a cached choice is tried alone.
boost::asio::awaitable<velmora::Result<velmora::http::Response, HttpError>> post_json_with_tls_fallback(
    std::string body, std::string request_url, std::string header_text, std::string tls_url,
    std::optional<TlsType> backend, std::optional<bool> accept_invalid, std::optional<bool> initial_accept_invalid);

// The API POST's direct attempt: TLS choice from the cache, then the POST above.
boost::asio::awaitable<velmora::Result<api::DirectPostResult, transport::IoError>> post_request_direct(
    std::string url, std::string body, std::string header_text);

// The TLS URL of a request: the URL, or the HTTPS proxy's address for a plain URL sent through one.
std::string tls_lookup_url(const std::string& url);

}  // namespace service::rvks_http
