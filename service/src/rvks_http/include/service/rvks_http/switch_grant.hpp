#pragma once
// Registering a switch grant with a custom API server when the service hands out a side-switch code: only the
// code's verifier leaves the process, with the device id, a timestamp and the device key's Ed25519 signature.
//
// Threads: register_switch_grant runs as a detached task on the service's runtime and reports only to the log.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/api/api_post.hpp"
#include "velmora/async/clock.hpp"

namespace service::rvks_http {

namespace asio = boost::asio;

// Base64 of SHA-256(verifier label, 0, Base64 of SHA-256(code)).
std::string switch_code_verifier(std::string_view code);
// Signature label, 0, id, 0, verifier, 0, timestamp: what the device key signs.
std::string switch_grant_signed_message(std::string_view id, std::string_view verifier, std::string_view timestamp);
// {"id","signature","switch_code_verifier","timestamp"} in this order, compact.
std::string switch_grant_body(std::string_view id, std::string_view signature, std::string_view verifier,
                              std::string_view timestamp);

// What the server's reply body says.
struct GrantReply {
  enum class Kind { Accepted, NotJson, MissingAccepted, RetryWithServerTime, Rejected };
  Kind kind = Kind::Rejected;
  std::string detail;       // NotJson: the parse error
  std::int64_t server_time = 0;  // RetryWithServerTime
};
GrantReply read_switch_grant_reply(std::string_view body);

// At most two POSTs to "<api server>/api/switch-grant" through `direct` and the TCP-proxy fallback; nothing when no
// custom API server is configured or devices are not registered. The copy of the secret key is wiped at the end.
boost::asio::awaitable<void> register_switch_grant(std::string code, api::DirectPost direct,
                                                   velmora::async::Clock& clock = velmora::async::real_clock());

// Starts the registration of `code` with the direct POST of the service's HTTP clients on a detached thread of its
// own (its own single-threaded scheduler); returns at once.
void spawn_switch_grant_registration(std::string code);

}  // namespace service::rvks_http
