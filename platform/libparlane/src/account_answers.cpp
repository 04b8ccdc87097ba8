#include "parlane_core/account_answers.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

constexpr std::size_t kShortBody = 128;

json parse_object(std::string_view body, std::string* decode_error) {
  json value = json::parse(body, nullptr, false);
  if (value.is_object()) return value;
  *decode_error = value.is_discarded() ? "the answer is not JSON" : "the answer is not a JSON object";
  return nullptr;
}

std::string error_text(const json& error) { return error.is_string() ? error.get<std::string>() : error.dump(); }

bool web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

std::string account_server_failure(long status, std::string_view body) {
  std::string decode_error;
  const json object = parse_object(body, &decode_error);
  if (object.is_object()) {
    if (auto error = object.find("error"); error != object.end()) return error_text(*error);
    return "HTTP " + std::to_string(status);
  }
  std::string text = !body.empty() && body.size() < kShortBody ? std::string(body) : decode_error;
  if (status == 200) return text;
  return "HTTP " + std::to_string(status) + ", " + text;
}

velmora::Result<SignInStart, std::string> read_sign_in_start(long status, std::string_view body) {
  std::string decode_error;
  const json object = parse_object(body, &decode_error);
  if (status != 200 || !object.is_object() || object.contains("error")) {
    return velmora::err(account_server_failure(status, body));
  }
  const auto code = object.find("code");
  const auto url = object.find("url");
  if (code == object.end() || !code->is_string() || code->get<std::string>().empty()) {
    return velmora::err(std::string("the account server gave no sign-in code"));
  }
  if (url == object.end() || !url->is_string() || !web_address(url->get<std::string>())) {
    return velmora::err(std::string("the account server gave no web address to sign in at"));
  }
  return SignInStart{code->get<std::string>(), url->get<std::string>()};
}

velmora::Result<SignInQuery, std::string> read_sign_in_query(long status, std::string_view body) {
  std::string decode_error;
  json object = parse_object(body, &decode_error);
  if (status != 200 || !object.is_object() || object.contains("error")) {
    return velmora::err(account_server_failure(status, body));
  }
  const auto token = object.find("access_token");
  if (token == object.end()) return SignInQuery{};
  if (!token->is_string() || token->get<std::string>().empty()) {
    return velmora::err(std::string("the account server's login answer has no access token"));
  }
  return SignInQuery{true, std::move(object)};
}

}  // namespace velmora::platform::parlane
