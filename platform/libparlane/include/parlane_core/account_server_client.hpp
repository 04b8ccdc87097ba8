#pragma once
// One request of the core to the account server, waited for on the calling thread (never with the core's state
// mutex held): JSON in, status and body out.

#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/http/client.hpp"

namespace velmora::platform::parlane {

struct AccountServerAnswer {
  long status = 0;
  std::string body;
};

// method "GET" or "POST"; a body is sent with "Content-Type: application/json". Only http and https addresses are
// fetched, redirects are not followed, and a request that takes over 30 s, or is still waiting when the core shuts
// down, fails. The failure is curl's text.
velmora::Result<AccountServerAnswer, std::string> account_server_request(const std::string& method,
                                                                          const std::string& url,
                                                                          const std::optional<std::string>& body);

// The proxy of the proxy settings, when one is set: an address without a scheme is a SOCKS5 server (names resolved
// by the proxy), one with a scheme is taken as typed; the user name and password go to the proxy. None: no proxy
// is set (the request goes as libcurl's default has it).
std::optional<velmora::http::Proxy> configured_proxy();

// False once the core shuts down: a request asked it gives up within about a second, so that the stop need not
// wait for a server that does not answer.
bool core_keeps_running();

// The text percent-encoded for a query member.
std::string query_escape(const std::string& text);

}  // namespace velmora::platform::parlane
