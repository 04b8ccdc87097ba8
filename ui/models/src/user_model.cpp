/*
 * Keeps the observable account fields in step with the API server and with two local options,
 * access_token and user_info. Records from a login or a refresh pass through takeUser(), which
 * publishes the fields and stores the record; refreshCurrentUser() shows the stored record first
 * and then replaces it with the server's. reset() undoes both the stored and the shown state,
 * after a logout or when the server turns the token away. Request failures of a refresh end up in
 * networkError, while serverError marks an error the server itself reported. Address books and
 * groups are reached through optional callbacks.
 */
#include "velmora/ui/models/user_model.hpp"

#include "velmora/base/trim.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/rvks/account_records.hpp"
#include "velmora/ui/runtime/timeout.hpp"

namespace velmora::ui::models {

namespace {

using nlohmann::ordered_json;
using utils::HttpMethod;

// A missing or null member gives empty text, and a value that is not text gives its JSON, so 42
// becomes "42".
std::string text_member(const ordered_json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::string();
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// gcc 12 cannot build braced lists inside a coroutine's frame: the request parts are made here.
std::string device_body(const std::string& id, const std::string& uuid) {
  ordered_json body;
  body["id"] = id;
  body["uuid"] = uuid;
  return body.dump();
}

utils::HttpHeaderList json_bearer_headers(const std::string& token) {
  return utils::HttpHeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
}

// A core answer's text, empty when the core could not give it (gcc 12 destroys a conditional's temporary twice when
// it stands in a co_await's expression: these are made before it).
std::string text_or_empty(const bridge::CoreResult<std::string>& answer) { return answer ? *answer : std::string(); }

// The answer's non-null "error" member, if any.
const ordered_json* server_error(const ordered_json& answer) {
  if (!answer.is_object()) return nullptr;
  auto found = answer.find("error");
  return found == answer.end() || found->is_null() ? nullptr : &*found;
}

std::string trimmed(const std::string& text) { return std::string(velmora::trim_ascii(text, " \t\r\n")); }

}  // namespace

UserModel::UserModel(AccountEnv env) : env_(std::move(env)) {
  // A notification from userName clears networkError. An error must therefore be set after the
  // name: refreshCurrentUser() publishes the stored name before it sends the request that may
  // fail.
  nameWatch_ = userName.listen([this](const std::string&) { networkError.set(std::string()); });
}

// A failed read gives the same empty text as a missing token, and refreshCurrentUser() takes both
// as logged out.
std::string UserModel::accessToken() {
  auto token = env_.core->mainGetLocalOption("access_token");
  return token ? *token : std::string();
}

std::string UserModel::displayNameOrUserName() const {
  // Trimming only decides whether there is a name to show; the display name is returned with its
  // blanks.
  return trimmed(displayName.get()).empty() ? userName.get() : displayName.get();
}

// The name "ann" with the display name "Ann Lee" gives "Ann Lee (@ann)". With no display name, or
// one equal to the name, it gives "ann". Without a user name the label is empty, even if a display
// name is set.
std::string UserModel::accountLabelWithHandle() const {
  const std::string name = trimmed(userName.get());
  if (name.empty()) return std::string();
  const std::string shown = trimmed(displayName.get());
  if (!shown.empty() && shown != name) return shown + " (@" + name + ")";
  return name;
}

// A record that cannot be read changes no field and stores nothing. The detached write gets the
// core and the text as coroutine parameters, not as captures: parameters are copied into the
// coroutine's frame, while captures would end with the temporary lambda.
void UserModel::takeUser(const ordered_json& user) {
  auto record = common::rvks::UserPayload::fromJson(user);
  if (!record) {
    env_.debug("Failed to take the user record: " + record.error());
    return;
  }
  userName.set(record->name);
  displayName.set(record->displayName);
  avatar.set(record->avatar);
  isAdmin.set(record->isAdmin);
  // Started, not waited for.
  runtime::start_detached([](bridge::ParlaneImpl* core, std::string text) -> runtime::Task<void> {
    (void)co_await core->mainSetLocalOption(std::string("user_info"), text);
  }(env_.core, record->toJson().dump()));
}

// Empty when the option cannot be read, holds the empty text that reset() stores, or is not a JSON
// object.
std::optional<ordered_json> UserModel::getLocalUserInfo() {
  auto text = env_.core->mainGetLocalOption("user_info");
  if (!text || text->empty()) return std::nullopt;
  ordered_json info = ordered_json::parse(*text, nullptr, false);
  if (!info.is_object()) {
    // The stored record is the account's name and avatar: its length only.
    env_.debug("Failed to decode user_info (" + std::to_string(text->size()) + " bytes)");
    return std::nullopt;
  }
  return info;
}

// Shows the stored account before the server has answered. isAdmin is left alone here; it is set
// from a record that passes through takeUser().
void UserModel::updateLocalUserInfo() {
  auto info = getLocalUserInfo();
  if (!info) return;
  userName.set(text_member(*info, "name"));
  displayName.set(text_member(*info, "display_name"));
  avatar.set(text_member(*info, "avatar"));
}

velmora::Result<utils::LoginResponse, std::string> UserModel::getLoginResponseFromAuthBody(const ordered_json& body) {
  auto response = utils::LoginResponse::fromJson(body);
  if (!response) {
    env_.debug("login: jsonDecode LoginResponse failed: " + response.error());
    return velmora::err(std::move(response).error());
  }
  // The fields are published only for a finished login, with both a token and a user. Other answer
  // types are handed back untouched. The token itself is not written to the local options here or
  // in login(); the caller receives it in the response.
  if (response->type == "access_token" && response->access_token && response->user) takeUser(*response->user);
  return std::move(*response);
}

runtime::Task<velmora::Result<utils::LoginResponse, utils::LoginFailure>> UserModel::login(utils::LoginRequest request) {
  auto server = co_await env_.core->mainGetApiServer();
  auto id = co_await env_.core->mainGetMyId();
  auto uuid = co_await env_.core->mainGetUuid();
  // The caller's id and uuid are replaced with the core's own values; a value the core could not
  // give is sent as empty text.
  request.id = text_or_empty(id);
  request.uuid = text_or_empty(uuid);
  const std::string info = text_or_empty(env_.core->mainGetLoginDeviceInfo());
  const std::string body = utils::login_request_body(request, info, [this](const std::string& line) { env_.debug(line); });
  const std::string url = utils::api_url(text_or_empty(server), "/api/login");
  auto answer = co_await env_.http->sendRequest(url, HttpMethod::post, std::nullopt, body);
  // Status 0 marks a request that got no HTTP answer at all.
  if (!answer) co_return velmora::err(utils::LoginFailure{std::nullopt, std::move(answer).error(), 0});
  auto decoded = utils::read_login_answer(*answer);
  if (!decoded) {
    // An answer marked as refused goes back without a log line or an alert. For an undecodable one
    // the alert appears only when the status is not 200, for example "HTTP 502".
    if (!decoded.error().refused) {
      env_.debug("login: jsonDecode resp body failed: " + decoded.error().decodeError);
      if (answer->status != 200 && env_.showError) env_.showError("HTTP " + std::to_string(answer->status));
    }
    co_return velmora::err(std::move(decoded).error());
  }
  auto response = getLoginResponseFromAuthBody(*decoded);
  if (!response) co_return velmora::err(utils::LoginFailure{std::nullopt, std::move(response).error(), answer->status});
  co_return std::move(*response);
}

runtime::Task<void> UserModel::refreshCurrentUser() {
  auto disabled = env_.core->isDisableAccount();
  // Only a definite yes stops the refresh; a core that fails to answer does not.
  if (disabled && *disabled) co_return;
  networkError.set(std::string());
  serverError.set(false);
  const std::string token = accessToken();
  // With no token the server is not asked, but the address books and groups still get their turn.
  if (token.empty()) {
    co_await updateOtherModels();
    co_return;
  }
  updateLocalUserInfo();
  auto server = co_await env_.core->mainGetApiServer();
  auto id = co_await env_.core->mainGetMyId();
  auto uuid = co_await env_.core->mainGetUuid();
  // exchange() sets the flag and returns its old value in one step, so of two overlapping
  // refreshes one sends the request and the other returns. Each path below must reach the line
  // that clears the flag: a co_return added in between would block later refreshes.
  if (env_.process->currentUserRequestRunning.exchange(true)) co_return;
  std::string failure;
  const std::string url = utils::api_url(text_or_empty(server), "/api/currentUser");
  const std::string body = device_body(text_or_empty(id), text_or_empty(uuid));
  auto answer = co_await env_.http->sendRequest(url, HttpMethod::post, json_bearer_headers(token), body);
  if (!answer) {
    networkError.set(answer.error());
    failure = answer.error();
  } else if (answer->status == 401 || answer->status == 400) {
    // Both statuses log the account out locally, but only 401 also resets the address books and
    // groups.
    co_await reset(answer->status == 401);
  } else {
    ordered_json decoded = ordered_json::parse(answer->body, nullptr, false);
    // For an answer that is not an object this gives null, so it may be called before the
    // discarded case is tested.
    const ordered_json* error = server_error(decoded);
    if (decoded.is_discarded()) {
      failure = utils::undecodable_message(answer->status, answer->body, "the answer is not JSON");
    } else if (error != nullptr) {
      serverError.set(true);
      failure = utils::error_text(*error);
    } else if (auto user = common::rvks::UserPayload::fromJson(decoded); !user) {
      failure = user.error();
    } else {
      takeUser(decoded);
    }
  }
  if (!failure.empty()) {
    env_.debug("Failed to refreshCurrentUser: " + failure);
    // A server error or an unreadable answer has not been shown yet at this point. A failed
    // request has already filled networkError and is not written twice.
    if (networkError.get().empty()) networkError.set(failure);
  }
  env_.process->currentUserRequestRunning = false;
  co_await updateOtherModels();
}

// Clears the stored login and then the shown one. The results of the writes are dropped, so the
// fields are cleared even if a write fails. resetOther is false when the books and groups should
// stay.
runtime::Task<void> UserModel::reset(bool resetOther) {
  (void)co_await env_.core->mainSetLocalOption("access_token", "");
  (void)co_await env_.core->mainSetLocalOption("user_info", "");
  if (resetOther) {
    if (others_.resetAddressBooks) co_await others_.resetAddressBooks();
    if (others_.resetGroups) co_await others_.resetGroups();
  }
  // Through nameWatch_ this may clear networkError as well.
  userName.set(std::string());
  displayName.set(std::string());
  avatar.set(std::string());
  // Whoever logs in next starts without the last account's flags.
  isAdmin.set(false);
  serverError.set(false);
}

runtime::Task<void> UserModel::updateOtherModels() {
  // Both pulls start at once; each does nothing while no account is logged in.
  runtime::Task<void> books;
  runtime::Task<void> groups;
  if (others_.pullAddressBooks) books = others_.pullAddressBooks();
  if (others_.pullGroups) groups = others_.pullGroups();
  // A callback that is not set leaves an empty task, which must not be awaited.
  if (books.valid()) co_await std::move(books);
  if (groups.valid()) co_await std::move(groups);
}

runtime::Task<velmora::Result<std::vector<utils::OidcProvider>, utils::RequestException>>
UserModel::queryOidcLoginOptions() {
  auto server = co_await env_.core->mainGetApiServer();
  const std::string address = text_or_empty(server);
  // With no server configured there are no providers to offer, so this is an empty success and not
  // an error.
  if (trimmed(address).empty()) co_return std::vector<utils::OidcProvider>{};
  auto answer = co_await env_.http->sendRequest(utils::api_url(address, "/api/login-options"), HttpMethod::get);
  if (!answer) co_return velmora::err(utils::RequestException{0, std::move(answer).error()});
  co_return utils::read_login_options(*answer, std::string());
}

// Tells the server and then resets locally whatever came back, so a server that cannot be reached
// does not keep the user logged in here. An address passed in is used in place of the configured
// one.
runtime::Task<void> UserModel::logOut(std::optional<std::string> apiServer) {
  std::string address;
  if (apiServer) {
    address = *apiServer;
  } else {
    auto server = co_await env_.core->mainGetApiServer();
    address = text_or_empty(server);
  }
  auto id = co_await env_.core->mainGetMyId();
  auto uuid = co_await env_.core->mainGetUuid();
  const std::string body = device_body(text_or_empty(id), text_or_empty(uuid));
  // The token is read here, before reset() erases it from the local options.
  auto sent = env_.http->sendRequest(utils::api_url(address, "/api/logout"), HttpMethod::post,
                                     json_bearer_headers(accessToken()), body);
  auto answer = co_await runtime::with_timeout(*env_.scheduler, std::move(sent), std::chrono::seconds(2));
  // The outer result is empty after a timeout, the inner one when the request itself failed. The
  // HTTP status is not looked at.
  if (!answer) {
    env_.debug("request /api/logout failed: err=no answer within 2 s");
  } else if (!*answer) {
    env_.debug("request /api/logout failed: err=" + answer->error());
  }
  co_await reset(true);
}

}  // namespace velmora::ui::models
