#pragma once
// The service's one road to the API server: a direct POST, and for a custom API server the rendezvous server's TCP
// proxy when the direct attempt fails or answers 5xx (or, by the built-in setting "use-raw-tcp-for-api", as the
// only road).
//
// Threads: runs on the caller's task; calls may overlap. They share the option store, the TLS cache (inside the
// direct attempt) and two heartbeat log throttles.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::api {

namespace asio = boost::asio;

struct DirectPostResult {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced
};

// The direct attempt (url, body, one header text "Name: value" or empty). The HTTP clients provide it; tests pass
// their own.
using DirectPost = std::function<boost::asio::awaitable<velmora::Result<DirectPostResult, transport::IoError>>(
    std::string url, std::string body, std::string header_text)>;

// The answer's body as text, or an error. The HTTP status is not part of the result: a 404 or a 5xx that no
// fallback replaced is a success carrying its body.
boost::asio::awaitable<velmora::Result<std::string, transport::IoError>> post_api_request(
    std::string url, std::string body, std::string header_text, DirectPost direct,
    velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::api
