#pragma once
// What the account server answers to a provider sign-in, read into what the core keeps. The answers come from a
// server on the network: every reader accepts any bytes and refuses what does not fit.
//
// The exchange: POST <api>/api/oidc/auth with {"op", "id", "uuid", "deviceInfo"} answers {"code", "url"}: the
// attempt's code and the provider's sign-in page for the user's browser. GET <api>/api/oidc/auth-query with the
// query members "code", "id" and "uuid" answers, once the user signed in at the provider, the login answer (an
// object holding "access_token"); before that any other object without "error".

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

struct SignInStart {
  std::string code;
  std::string url;  // an http or https address (it is opened in a browser)
};

struct SignInQuery {
  bool done = false;                    // false: the user has not finished at the provider yet
  nlohmann::json login_answer;          // when done: the whole answer, an object with a non-empty "access_token"
};

// The failure text of an answer that is not a success: the "error" member of an object, else "HTTP " + status,
// else (an undecodable body) the body when it is short, else the decoder's text.
std::string account_server_failure(long status, std::string_view body);

velmora::Result<SignInStart, std::string> read_sign_in_start(long status, std::string_view body);
velmora::Result<SignInQuery, std::string> read_sign_in_query(long status, std::string_view body);

}  // namespace velmora::platform::parlane
