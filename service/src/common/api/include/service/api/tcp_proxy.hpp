#pragma once
// One HTTP request carried by the rendezvous server's TCP proxy: a secured stream of its own, the request as a
// TcpProxyHttpRequest (method, path with query, headers, body; no scheme, host or fragment), the answer as a
// TcpProxyHttpResponse, then the stream is dropped.
//
// Threads: runs on the caller's task; several may run at once, each on its own connection. The only state shared
// between calls is the heartbeat line's log throttle.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service/protocol/rendezvous.hpp"
#include "service/transport/io_error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::api {

namespace asio = boost::asio;

// The header list of one caller's header text ("Name: value", or empty): "Content-Type: application/json" first
// unless the caller's header is a Content-Type, which then stands alone. A text that does not split into exactly
// two pieces at ": " gives no caller header.
std::vector<protocol::HttpHeaderPair> tcp_proxy_headers(std::string_view header_text);

// The path sent for `url`: its path, then "?" and the query when it has one (an empty one too); never the fragment.
velmora::Result<std::string, transport::IoError> tcp_proxy_request_path(std::string_view url);

// The whole request (connect, key exchange, send, answer) within 36 s on `clock`.
boost::asio::awaitable<velmora::Result<protocol::TcpProxyHttpResponse, transport::IoError>>
http_request_via_tcp_proxy(std::string method, std::string url, velmora::Bytes body,
                           std::vector<protocol::HttpHeaderPair> headers,
                           velmora::async::Clock& clock = velmora::async::real_clock());

// POST through the proxy; the answer's body as text (invalid UTF-8 replaced), whatever its status. A non-empty
// `error` of the answer is "TCP proxy error: <error>".
boost::asio::awaitable<velmora::Result<std::string, transport::IoError>> post_via_tcp_proxy(
    std::string url, std::string body, std::string header_text,
    velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::api
