#pragma once
// The account server's requests as the account code sends them, and the readers of its answers: addresses (server
// GUIDs and query values percent-encoded, so that none can send the bearer request elsewhere), header sets, the
// JSON envelope, paging, action answers, the login and its options. Every reader here decodes outside input and
// has a fuzz target.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/utils/http/http_service.hpp"

namespace velmora::ui::utils {

// A failed answer as the login reports it: statusCode 0 when the server answered 200 but reported an error.
struct RequestException {
  int statusCode = 0;
  std::string error;
  std::string text() const;
  bool operator==(const RequestException&) const = default;
};

// The API server's text with the path appended.
std::string api_url(std::string_view api_server, std::string_view path);
// The path followed by the GUID as one percent-encoded segment.
std::string book_url(std::string_view api_server, std::string_view path, std::string_view guid);
// The address rebuilt from the API server's scheme, host, port and path (a query or fragment of its own is
// dropped) plus the path and the query members, each value percent-encoded.
std::string query_url(std::string_view api_server, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query);

struct HeaderSet {
  bool bearer = false;
  bool json = false;
  bool emptyBody = false;  // "Content-Length: 0"
  bool gzip = false;       // "Accept-Encoding: gzip"
};
HttpHeaderList account_headers(const std::string& access_token, HeaderSet set);

// The message of a body that does not decode to the expected kind.
std::string undecodable_message(int status, const std::string& body, const std::string& decoder_error);
// The body as a JSON object by the shared rules: an "error" member or a status other than 200 is a failure.
velmora::Result<nlohmann::ordered_json, std::string> read_object_answer(const HttpAnswer& answer);
// The error member's value as text (a non-text value in its JSON form).
std::string error_text(const nlohmann::ordered_json& error);
// An address-book write: success exactly for status 200 with an empty body.
velmora::Result<void, std::string> read_action_answer(const HttpAnswer& answer);

inline constexpr int kPageSize = 100;
struct Page {
  std::optional<int64_t> total;
  bool hasTotal = false;
  std::vector<nlohmann::ordered_json> items;  // none when "data" is missing or not an array
};
velmora::Result<Page, std::string> read_page(const HttpAnswer& answer);

// The fold key of a page item: its key member's value (text marked apart from JSON text, so "1" and 1 differ; a
// missing member counts as null); none for an item that is no object (each such item is its own).
std::optional<std::string> page_item_key(const nlohmann::ordered_json& item, const std::string& key_member);

// Values folded by key: a known key replaces the earlier value in place, a new one (or none) is appended.
template <class T>
class KeyedFold {
 public:
  void add(std::optional<std::string> key, T value) {
    if (!key) {
      values_.push_back(std::move(value));
      return;
    }
    auto [place, added] = index_.try_emplace(std::move(*key), values_.size());
    if (added) {
      values_.push_back(std::move(value));
    } else {
      values_[place->second] = std::move(value);
    }
  }
  std::vector<T> take() { return std::move(values_); }

 private:
  std::vector<T> values_;
  std::map<std::string, std::size_t> index_;
};

// Items folded by their key member (see page_item_key).
class PageFold {
 public:
  explicit PageFold(std::string key_member) : key_member_(std::move(key_member)) {}
  void add(nlohmann::ordered_json item);
  std::vector<nlohmann::ordered_json> take() { return fold_.take(); }

 private:
  std::string key_member_;
  KeyedFold<nlohmann::ordered_json> fold_;
};

// Asks for pages 1, 2, ... until the total is reached, an answer carries no total while none is known, or a page
// brings no items (a total the server never delivers would otherwise be asked for forever). `status_seen` hears the
// status of every answer. The first failure ends the pull. Each page's items go to `take_page` once the next page
// has been asked for, so that the caller's work on them overlaps the server's on the next one.
runtime::Task<velmora::Result<void, std::string>> fetch_pages_into(
    HttpService& http, std::function<std::string(int page)> url_of_page, HttpMethod method, HttpHeaderList headers,
    std::function<void(std::vector<nlohmann::ordered_json> items)> take_page,
    std::function<void(int status)> status_seen = {});

// The same, the items folded by their key member.
runtime::Task<velmora::Result<std::vector<nlohmann::ordered_json>, std::string>> fetch_pages(
    HttpService& http, std::function<std::string(int page)> url_of_page, HttpMethod method, HttpHeaderList headers,
    std::string key_member, std::function<void(int status)> status_seen = {});

// The login request (endpoint /api/login), members in the order sent; absent ones left out.
struct LoginRequest {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string id;
  std::string uuid;
  bool autoLogin = true;
  std::string type = "account";  // "account" or "email_code"
  std::optional<std::string> verificationCode;
  std::optional<std::string> tfaCode;
  std::optional<std::string> secret;
};
// `device_info` is the core's text; one that is not a JSON object sends {} (and `log` hears why).
std::string login_request_body(const LoginRequest& request, const std::string& device_info,
                               const std::function<void(const std::string&)>& log = {});

struct LoginResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> type;
  std::optional<std::string> tfa_type;
  std::optional<std::string> secret;
  std::optional<nlohmann::ordered_json> user;
  static velmora::Result<LoginResponse, std::string> fromJson(const nlohmann::ordered_json& object);
};

// A failed login: the server's refusal, or an answer that did not decode.
struct LoginFailure {
  std::optional<RequestException> refused;
  std::string decodeError;  // when not refused
  int status = 0;
  std::string text() const { return refused ? refused->text() : decodeError; }
};
velmora::Result<nlohmann::ordered_json, LoginFailure> read_login_answer(const HttpAnswer& answer);

struct OidcProvider {
  std::string name;
  std::optional<std::string> icon;
  bool operator==(const OidcProvider&) const = default;
};
// The login options: the first "common-oidc/" entry's providers, else one per "oidc/" entry. A status outside
// 200-299 is refused with `reason` (the answer's reason phrase).
velmora::Result<std::vector<OidcProvider>, RequestException> read_login_options(const HttpAnswer& answer,
                                                                               const std::string& reason);

}  // namespace velmora::ui::utils
