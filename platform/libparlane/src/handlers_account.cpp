// The account family: the provider sign-in, run against the configured account server, the device information of
// login requests, avatar addresses, and the build's switches for the account features.
//
// A sign-in start asks the server for an attempt (its code and the provider's page) and answers once the server
// did; each read of the result then asks the server once whether the user finished at the provider, and answers
// with what it said. The work runs as jobs of the core's pool, never with the core's state mutex held; a cancel or
// a new start makes the earlier attempt's late answers count for nothing. The token of a finished sign-in is handed
// over in "auth_body" and kept nowhere but in memory until the next start or cancel.

#include <functional>

#include "parlane_core/account_answers.hpp"
#include "parlane_core/account_server_client.hpp"
#include "parlane_core/account_state.hpp"
#include "parlane_core/core.hpp"
#include "parlane_core/identity.hpp"
#include "parlane_core/poster.hpp"
#include "service/config/config.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::ordered_json;

Core& core() { return Core::instance(); }
AccountSignIn& sign_in() { return core().state.sign_in; }

uint64_t next_attempt() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::string state_text(const AccountSignIn& s) {
  ordered_json state{{"state_msg", s.state_msg}, {"failed_msg", s.failed_msg}};
  if (!s.url.empty()) state["url"] = s.url;
  state["url_launched"] = false;  // the core opens no browser: the user interface does
  if (s.auth_body) state["auth_body"] = *s.auth_body;
  return state.dump();
}

void answer_waiting_reads(AccountSignIn& s, const std::string& text) {
  for (int64_t port : s.waiting_reads) poster().post(port, reply_success(text));
  s.waiting_reads.clear();
}

void run_start(uint64_t attempt, std::string url, std::string body, int64_t port) {
  auto answer = account_server_request("POST", url, body);
  velmora::Result<SignInStart, std::string> start =
      answer ? read_sign_in_start(answer->status, answer->body) : velmora::err(answer.error());
  std::lock_guard lock(core().state_mutex);
  AccountSignIn& s = sign_in();
  if (s.attempt != attempt) {
    poster().post(port, reply_error("CANCELLED", "the sign-in was cancelled", CoreValue::null()));
    return;
  }
  if (!start) {
    s.failed_msg = start.error();
    poster().post(port, reply_error("ACCOUNT_SERVER", s.failed_msg, CoreValue::null()));
    return;
  }
  s.code = std::move(start->code);
  s.url = std::move(start->url);
  s.state_msg = "Waiting account auth";
  poster().post(port, reply_success(CoreValue::null()));
}

void run_query(uint64_t attempt, std::string url) {
  auto answer = account_server_request("GET", url, std::nullopt);
  velmora::Result<SignInQuery, std::string> query =
      answer ? read_sign_in_query(answer->status, answer->body) : velmora::err(answer.error());
  std::lock_guard lock(core().state_mutex);
  AccountSignIn& s = sign_in();
  if (s.attempt != attempt) return;  // the cancel answered the waiting reads
  s.querying = false;
  if (!query) {
    s.failed_msg = query.error();
  } else if (query->done) {
    s.auth_body = std::move(query->login_answer);
    s.state_msg = "Login account auth";
  }
  answer_waiting_reads(s, state_text(s));
}

std::string resolve_avatar(const std::string& avatar) {
  if (avatar.empty() || avatar.starts_with("http://") || avatar.starts_with("https://") ||
      avatar.starts_with("data:")) {
    return avatar;
  }
  const std::string server = account_server_address();
  if (server.empty()) return avatar;
  return server + (avatar.front() == '/' ? "" : "/") + avatar;
}

bool build_switch(const char* key) { return core().state.options->buildin_option(key) == "Y"; }

}  // namespace

void add_account_handlers(HandlerMap& h) {
  h[Fn::main_account_auth] = [](Call& call) {
    const std::string op = call.args.get_text("op");
    if (op.empty()) return Reply::error("INVALID_ARGUMENT", "no identity provider was named");
    const std::string server = account_server_address();
    if (server.empty()) return Reply::error("NO_API_SERVER", "there is no account server to sign in with");
    AccountSignIn& s = sign_in();
    answer_waiting_reads(s, std::string());
    s = AccountSignIn{};
    s.attempt = next_attempt();
    s.op = op;
    s.server = server;
    s.state_msg = "Requesting account auth";
    ordered_json body{{"op", op},
                      {"id", service::config::Config::get_id()},
                      {"uuid", installation_uuid()},
                      {"deviceInfo", login_device_info()}};
    std::function<void()> job = [attempt = s.attempt, url = server + "/api/oidc/auth", text = body.dump(),
                                 port = call.port] { run_start(attempt, url, text, port); };
    if (!core().workers.post(std::move(job))) {
      s = AccountSignIn{};
      return Reply::error("CANCELLED", "the core is shutting down");
    }
    return Reply::none();
  };
  h[Fn::main_account_auth_cancel] = [](Call&) {
    AccountSignIn& s = sign_in();
    answer_waiting_reads(s, std::string());
    s = AccountSignIn{};
    return Reply::ok();
  };
  h[Fn::main_account_auth_result] = [](Call& call) {
    AccountSignIn& s = sign_in();
    if (s.attempt == 0) return Reply::ok(std::string());
    if (!s.failed_msg.empty() || s.auth_body || s.code.empty()) return Reply::ok(state_text(s));
    s.waiting_reads.push_back(call.port);
    if (s.querying) return Reply::none();
    s.querying = true;
    const std::string url = s.server + "/api/oidc/auth-query?code=" + query_escape(s.code) +
                            "&id=" + query_escape(service::config::Config::get_id()) +
                            "&uuid=" + query_escape(installation_uuid());
    std::function<void()> job = [attempt = s.attempt, url] { run_query(attempt, url); };
    if (!core().workers.post(std::move(job))) {
      // The core is shutting down: the reads learn the state as it is.
      s.querying = false;
      answer_waiting_reads(s, state_text(s));
    }
    return Reply::none();
  };

  h[Fn::main_get_login_device_info] = [](Call&) { return Reply::ok(login_device_info().dump()); };
  h[Fn::main_resolve_avatar_url] = [](Call& call) { return Reply::ok(resolve_avatar(call.args.get_text("avatar"))); };

  // Switched off by the build: the built-in options of the same names.
  h[Fn::is_disable_account] = [](Call&) { return Reply::ok(build_switch("disable-account")); };
  h[Fn::is_disable_ab] = [](Call&) { return Reply::ok(build_switch("disable-ab")); };
  h[Fn::is_disable_group_panel] = [](Call&) { return Reply::ok(build_switch("disable-group-panel")); };
}

}  // namespace velmora::platform::parlane
