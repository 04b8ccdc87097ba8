#include "velmora/ui/utils/http/account_api.hpp"

#include "velmora/base/percent_encoding.hpp"
#include "velmora/base/text_case.hpp"

namespace velmora::ui::utils {

namespace {

using nlohmann::ordered_json;

// The body as JSON, or the decoder's error text.
velmora::Result<ordered_json, std::string> decode(const std::string& body) {
  try {
    return ordered_json::parse(body);
  } catch (const ordered_json::exception& e) {
    return velmora::err(std::string(e.what()));
  }
}

std::optional<std::string> optional_text(const ordered_json& object, const char* name, std::string& why) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    why = std::string("\"") + name + "\" is not text";
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

std::string RequestException::text() const {
  return "RequestException, statusCode: " + std::to_string(statusCode) + ", error: " + error;
}

std::string api_url(std::string_view api_server, std::string_view path) {
  return std::string(api_server) + std::string(path);
}

std::string book_url(std::string_view api_server, std::string_view path, std::string_view guid) {
  return api_url(api_server, path) + velmora::percent_encode(guid, velmora::kUriUnreserved);
}

std::string query_url(std::string_view api_server, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string base(api_server);
  const auto scheme_end = base.find("://");
  const auto cut = base.find_first_of("?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (cut != std::string::npos) base.resize(cut);
  std::string url = base + std::string(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    url += velmora::percent_encode(name, velmora::kUriUnreserved);
    url += '=';
    url += velmora::percent_encode(value, velmora::kUriUnreserved);
    separator = '&';
  }
  return url;
}

HttpHeaderList account_headers(const std::string& access_token, HeaderSet set) {
  HttpHeaderList headers;
  if (set.bearer) headers.emplace_back("Authorization", "Bearer " + access_token);
  if (set.json) headers.emplace_back("Content-Type", "application/json");
  if (set.emptyBody) headers.emplace_back("Content-Length", "0");
  if (set.gzip) headers.emplace_back("Accept-Encoding", "gzip");
  return headers;
}

std::string undecodable_message(int status, const std::string& body, const std::string& decoder_error) {
  const std::string text = !body.empty() && body.size() < 128 ? body : decoder_error;
  if (status == 200) return text;
  return "HTTP " + std::to_string(status) + ", " + text;
}

std::string error_text(const ordered_json& error) {
  return error.is_string() ? error.get<std::string>() : error.dump();
}

velmora::Result<ordered_json, std::string> read_object_answer(const HttpAnswer& answer) {
  auto decoded = decode(answer.body);
  if (!decoded || !decoded->is_object()) {
    return velmora::err(undecodable_message(answer.status, answer.body,
                                            decoded ? std::string("the answer is not a JSON object") : decoded.error()));
  }
  if (auto error = decoded->find("error"); error != decoded->end()) return velmora::err(error_text(*error));
  if (answer.status != 200) return velmora::err("HTTP " + std::to_string(answer.status));
  return std::move(*decoded);
}

velmora::Result<void, std::string> read_action_answer(const HttpAnswer& answer) {
  if (answer.status == 200 && answer.body.empty()) return {};
  auto decoded = decode(answer.body);
  if (decoded && decoded->is_object()) {
    if (auto error = decoded->find("error"); error != decoded->end()) {
      std::string text = error_text(*error);
      if (!text.empty()) return velmora::err(std::move(text));
    }
  }
  if (answer.status == 200) return velmora::err(answer.body);
  std::string text = "HTTP " + std::to_string(answer.status);
  if (!answer.body.empty()) text += ", " + answer.body;
  return velmora::err(std::move(text));
}

velmora::Result<Page, std::string> read_page(const HttpAnswer& answer) {
  VELMORA_TRY(ordered_json object, read_object_answer(answer));
  Page page;
  if (auto total = object.find("total"); total != object.end()) {
    page.hasTotal = true;
    if (total->is_number_integer()) page.total = total->get<int64_t>();
  }
  if (!page.hasTotal) return page;
  if (auto data = object.find("data"); data != object.end() && data->is_array()) {
    for (auto& item : *data) page.items.push_back(std::move(item));
  }
  return page;
}

std::optional<std::string> page_item_key(const ordered_json& item, const std::string& key_member) {
  if (!item.is_object()) return std::nullopt;
  auto found = item.find(key_member);
  // Text keys (the usual ids) skip the serializer.
  if (found == item.end()) return std::string("jnull");
  if (found->is_string()) return "s" + found->get_ref<const std::string&>();
  return "j" + found->dump();
}

void PageFold::add(ordered_json item) {
  auto key = page_item_key(item, key_member_);
  fold_.add(std::move(key), std::move(item));
}

runtime::Task<velmora::Result<void, std::string>> fetch_pages_into(
    HttpService& http, std::function<std::string(int page)> url_of_page, HttpMethod method, HttpHeaderList headers,
    std::function<void(std::vector<ordered_json> items)> take_page, std::function<void(int status)> status_seen) {
  std::optional<int64_t> total;
  auto pending = http.sendRequest(url_of_page(1), method, headers);
  for (int page = 1;; ++page) {
    auto answer = co_await pending;
    if (!answer) co_return velmora::err(std::move(answer).error());
    if (status_seen) status_seen(answer->status);
    auto read = read_page(*answer);
    if (!read) co_return velmora::err(std::move(read).error());
    if (!total && read->total) total = read->total;
    if (!read->hasTotal && !total) break;
    const bool brought = !read->items.empty();
    const bool more = brought && !(total && static_cast<int64_t>(page) * kPageSize >= *total);
    if (more) pending = http.sendRequest(url_of_page(page + 1), method, headers);
    if (brought) take_page(std::move(read->items));
    if (!more) break;
  }
  co_return velmora::Result<void, std::string>{};
}

runtime::Task<velmora::Result<std::vector<ordered_json>, std::string>> fetch_pages(
    HttpService& http, std::function<std::string(int page)> url_of_page, HttpMethod method, HttpHeaderList headers,
    std::string key_member, std::function<void(int status)> status_seen) {
  PageFold fold(std::move(key_member));
  auto take_page = [&fold](std::vector<ordered_json> items) {
    for (auto& item : items) fold.add(std::move(item));
  };
  auto fetched = fetch_pages_into(http, std::move(url_of_page), method, std::move(headers), take_page,
                                  std::move(status_seen));
  auto done = co_await fetched;
  if (!done) co_return velmora::err(std::move(done).error());
  co_return fold.take();
}

std::string login_request_body(const LoginRequest& request, const std::string& device_info,
                               const std::function<void(const std::string&)>& log) {
  ordered_json body;
  if (request.username) body["username"] = *request.username;
  if (request.password) body["password"] = *request.password;
  body["id"] = request.id;
  body["uuid"] = request.uuid;
  body["autoLogin"] = request.autoLogin;
  body["type"] = request.type;
  if (request.verificationCode) body["verificationCode"] = *request.verificationCode;
  if (request.tfaCode) body["tfaCode"] = *request.tfaCode;
  if (request.secret) body["secret"] = *request.secret;
  auto info = decode(device_info);
  if (info && info->is_object()) {
    body["deviceInfo"] = std::move(*info);
  } else {
    if (log) log("Failed to decode get device info: " + (info ? std::string("not a JSON object") : info.error()));
    body["deviceInfo"] = ordered_json::object();
  }
  return body.dump();
}

velmora::Result<LoginResponse, std::string> LoginResponse::fromJson(const ordered_json& object) {
  if (!object.is_object()) return velmora::err(std::string("the login answer is not a JSON object"));
  LoginResponse out;
  std::string why;
  out.access_token = optional_text(object, "access_token", why);
  out.type = optional_text(object, "type", why);
  out.tfa_type = optional_text(object, "tfa_type", why);
  out.secret = optional_text(object, "secret", why);
  if (!why.empty()) return velmora::err(std::move(why));
  if (auto user = object.find("user"); user != object.end() && !user->is_null()) {
    if (!user->is_object()) return velmora::err(std::string("\"user\" is not an object"));
    out.user = *user;
  }
  return out;
}

velmora::Result<ordered_json, LoginFailure> read_login_answer(const HttpAnswer& answer) {
  auto decoded = decode(answer.body);
  if (!decoded || !decoded->is_object()) {
    LoginFailure failure;
    failure.status = answer.status;
    failure.decodeError = decoded ? std::string("the answer is not a JSON object") : decoded.error();
    return velmora::err(std::move(failure));
  }
  auto error = decoded->find("error");
  if (answer.status != 200) {
    return velmora::err(LoginFailure{RequestException{answer.status, error == decoded->end() ? std::string()
                                                                                             : error_text(*error)},
                                     {}, answer.status});
  }
  if (error != decoded->end()) return velmora::err(LoginFailure{RequestException{0, error_text(*error)}, {}, answer.status});
  return std::move(*decoded);
}

velmora::Result<std::vector<OidcProvider>, RequestException> read_login_options(const HttpAnswer& answer,
                                                                               const std::string& reason) {
  if (answer.status < 200 || answer.status > 299) {
    return velmora::err(RequestException{answer.status, reason.empty() ? std::string("Request failed") : reason});
  }
  auto decoded = decode(answer.body);
  if (!decoded || !decoded->is_array()) {
    return velmora::err(RequestException{answer.status, decoded ? std::string("the answer is not a JSON array")
                                                                : decoded.error()});
  }
  std::vector<OidcProvider> plain;
  for (const auto& entry : *decoded) {
    if (!entry.is_string()) continue;
    const std::string text = entry.get<std::string>();
    if (text.starts_with("common-oidc/")) {
      auto providers = decode(text.substr(12));
      if (!providers || !providers->is_array()) {
        return velmora::err(RequestException{answer.status, providers ? std::string("the providers are not an array")
                                                                      : providers.error()});
      }
      std::vector<OidcProvider> common;
      for (const auto& provider : *providers) {
        if (!provider.is_object()) return velmora::err(RequestException{answer.status, "a provider is not an object"});
        auto name = provider.find("name");
        auto icon = provider.find("icon");
        if (name == provider.end() || !name->is_string() ||
            (icon != provider.end() && !icon->is_string() && !icon->is_null())) {
          return velmora::err(RequestException{answer.status, "a provider's name or icon is not text"});
        }
        OidcProvider out{name->get<std::string>(), std::nullopt};
        if (icon != provider.end() && icon->is_string()) out.icon = icon->get<std::string>();
        common.push_back(std::move(out));
      }
      return common;
    }
    if (text.starts_with("oidc/")) plain.push_back(OidcProvider{text.substr(5), std::nullopt});
  }
  return plain;
}

}  // namespace velmora::ui::utils
