// The account server's answer readers and addresses, case by case, and the paging loop against a scripted client.

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::utils {
namespace {

using nlohmann::ordered_json;

TEST(AccountAnswers, ObjectAnswersFollowTheSharedRules) {
  const std::string long_body(300, 'x');
  struct Case {
    int status;
    std::string body;
    std::string expected_error;  // empty: success
  };
  const Case cases[] = {
      {200, R"({"total":1})", ""},
      {200, R"({"error":"boom"})", "boom"},
      {500, R"({"error":"boom"})", "boom"},
      {404, "{}", "HTTP 404"},
      {500, "oops", "HTTP 500, oops"},
      {200, "oops", "oops"},
      {200, "[1]", "[1]"},
      {200, "", ""},  // replaced below: the decoder's text
  };
  for (const Case& c : cases) {
    auto read = read_object_answer(HttpAnswer{c.status, {}, c.body});
    if (c.body.empty()) {
      ASSERT_FALSE(read);
      EXPECT_FALSE(read.error().empty());
      continue;
    }
    if (c.expected_error.empty()) {
      EXPECT_TRUE(read) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error(), c.expected_error) << c.body;
    }
  }
  // A long body is not quoted: the decoder's own text follows the status.
  auto read = read_object_answer(HttpAnswer{500, {}, long_body});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("HTTP 500, ")) << read.error();
  EXPECT_EQ(read.error().find("xxxx"), std::string::npos) << read.error();
  EXPECT_GT(read.error().size(), std::string("HTTP 500, ").size());
}

TEST(AccountAnswers, ActionAnswers) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, "", std::nullopt},
      {200, "{}", "{}"},
      {500, "", "HTTP 500"},
      {500, "broken", "HTTP 500, broken"},
      {200, R"({"error":"full"})", "full"},
      {403, R"({"error":""})", R"(HTTP 403, {"error":""})"},
  };
  for (const Case& c : cases) {
    auto read = read_action_answer(HttpAnswer{c.status, {}, c.body});
    EXPECT_EQ(read.has_value(), !c.error.has_value()) << c.status << " " << c.body;
    if (!read && c.error) {
      EXPECT_EQ(read.error(), *c.error);
    }
  }
}

TEST(AccountAnswers, LoginOptionsPreferTheFirstCommonEntry) {
  struct Case {
    ordered_json options;
    std::vector<OidcProvider> expected;
  };
  const Case cases[] = {
      {ordered_json::array({"oidc/google", R"(common-oidc/[{"name":"okta","icon":"o.svg"}])", "oidc/github"}),
       {{"okta", "o.svg"}}},
      {ordered_json::array({"oidc/google", "password"}), {{"google", std::nullopt}}},
      {ordered_json::array({"oidc/a", 5, "oidc/b", R"(common-oidc/[{"name":"x"}])", R"(common-oidc/[{"name":"y"}])"}),
       {{"x", std::nullopt}}},
      {ordered_json::array(), {}},
  };
  for (const Case& c : cases) {
    auto read = read_login_options(HttpAnswer{200, {}, c.options.dump()}, "OK");
    ASSERT_TRUE(read) << c.options.dump();
    EXPECT_EQ(*read, c.expected) << c.options.dump();
  }
  auto refused = read_login_options(HttpAnswer{503, {}, "[]"}, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RequestException{503, "Request failed"}));
  EXPECT_EQ(refused.error().text(), "RequestException, statusCode: 503, error: Request failed");
}

TEST(AccountAnswers, LoginAnswerStatusHandling) {
  auto ok = read_login_answer(HttpAnswer{200, {}, R"({"type":"access_token","access_token":"t"})"});
  ASSERT_TRUE(ok);
  auto refused = read_login_answer(HttpAnswer{401, {}, R"({"error":"Wrong password"})"});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().refused);
  EXPECT_EQ(*refused.error().refused, (RequestException{401, "Wrong password"}));
  auto reported = read_login_answer(HttpAnswer{200, {}, R"({"error":"Too many attempts"})"});
  ASSERT_FALSE(reported);
  EXPECT_EQ(*reported.error().refused, (RequestException{0, "Too many attempts"}));
  auto garbled = read_login_answer(HttpAnswer{502, {}, "<html>"});
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().refused);
  EXPECT_EQ(garbled.error().status, 502);
  // Kinds are strict: a numeric token or a user that is not an object fails the decoding.
  EXPECT_FALSE(LoginResponse::fromJson(ordered_json::parse(R"({"access_token":5})")));
  EXPECT_FALSE(LoginResponse::fromJson(ordered_json::parse(R"({"user":"ada"})")));
}

TEST(AccountAddresses, ServerTextsCannotLeaveTheirSegmentOrValue) {
  struct Case {
    std::string guid;
    std::string expected;
  };
  const Case cases[] = {
      {"1a2b-3C4d_5.6~7", "https://api.example/api/ab/tags/1a2b-3C4d_5.6~7"},  // ordinary GUIDs stay as they are
      {"../../login", "https://api.example/api/ab/tags/..%2F..%2Flogin"},
      {"x?y=1#z", "https://api.example/api/ab/tags/x%3Fy%3D1%23z"},
      {"..", "https://api.example/api/ab/tags/.."},
  };
  for (const Case& c : cases) EXPECT_EQ(book_url("https://api.example", "/api/ab/tags/", c.guid), c.expected);
  // A query of the server address is dropped; values are encoded.
  EXPECT_EQ(query_url("https://api.example:8443/base?x=1#f", "/api/ab/peers",
                      {{"current", "1"}, {"pageSize", "100"}, {"ab", "a&b=c d"}}),
            "https://api.example:8443/base/api/ab/peers?current=1&pageSize=100&ab=a%26b%3Dc%20d");
  // Python's own reading of what we built: path and query as the server sees them.
  const std::string url = query_url("http://h", "/api/ab/peers", {{"ab", "g/../?&="}}) ;
  auto seen = velmora::testing::run_python(
      "import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.path); print(u.parse_qsl(p.query))",
      {url});
  ASSERT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, "/api/ab/peers\n[('ab', 'g/../?&=')]\n");
}

TEST(AccountRequests, LoginBodyKeepsItsMemberOrder) {
  LoginRequest request;
  request.username = "ada";
  request.password = "pw";
  request.id = "123";
  request.uuid = "u-1";
  request.type = "email_code";
  request.verificationCode = "246810";
  request.secret = "s";
  std::vector<std::string> logged;
  const std::string body = login_request_body(request, "not json", [&](const std::string& l) { logged.push_back(l); });
  auto order = velmora::testing::run_python(
      "import json, sys; print(json.dumps(json.loads(sys.stdin.read(), object_pairs_hook=lambda p: [k for k, _ in p])))",
      {}, body);
  ASSERT_EQ(order.exit_code, 0) << order.err;
  EXPECT_EQ(order.out,
            R"(["username", "password", "id", "uuid", "autoLogin", "type", "verificationCode", "secret", "deviceInfo"])"
            "\n");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed to decode get device info: "));
  EXPECT_EQ(ordered_json::parse(body)["deviceInfo"], ordered_json::object());
  EXPECT_EQ(ordered_json::parse(body)["autoLogin"], true);
}

// Answers requests from a script and records their URLs.
class ScriptedClient final : public HttpClient {
 public:
  runtime::Task<HttpResult> send(HttpMethod, std::string url, HttpHeaderList, std::optional<std::string>) override {
    urls.push_back(url);
    if (answers.empty()) co_return velmora::err(std::string("no more answers"));
    HttpAnswer answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
  std::deque<HttpAnswer> answers;
  std::vector<std::string> urls;
};

TEST(AccountPaging, StopsAtTheTotalAnEmptyPageOrAMissingTotal) {
  auto page_of = [](std::optional<int> total, std::vector<std::pair<std::string, int>> items) {
    ordered_json body = ordered_json::object();
    if (total) body["total"] = *total;
    body["data"] = ordered_json::array();
    for (const auto& [name, v] : items) body["data"].push_back(ordered_json{{"name", name}, {"v", v}});
    return HttpAnswer{200, {}, body.dump()};
  };
  struct Case {
    const char* what;
    std::vector<HttpAnswer> answers;
    std::size_t requests;
    std::vector<std::pair<std::string, int>> result;
  };
  const std::vector<Case> cases = {
      {"250 in three pages", {page_of(250, {{"a", 1}}), page_of(250, {{"b", 1}}), page_of(250, {{"c", 1}})}, 3,
       {{"a", 1}, {"b", 1}, {"c", 1}}},
      {"total 0", {page_of(0, {})}, 1, {}},
      {"a repeated key replaces in place", {page_of(150, {{"a", 1}, {"b", 1}}), page_of(150, {{"a", 2}})}, 2,
       {{"a", 2}, {"b", 1}}},
      {"no total at all", {page_of(std::nullopt, {{"a", 1}})}, 1, {}},
      {"a total never delivered", {page_of(1000, {{"a", 1}}), page_of(1000, {})}, 2, {{"a", 1}}},
  };
  for (const Case& c : cases) {
    runtime::ManualScheduler scheduler;
    ScriptedClient client;
    client.answers.assign(c.answers.begin(), c.answers.end());
    HttpService http(client, client, [] { return [] () -> runtime::Task<bool> { co_return true; }(); });
    auto task = fetch_pages(
        http, [](int page) { return "http://h/api/users?current=" + std::to_string(page); }, HttpMethod::get, {},
        "name");
    scheduler.run_pending();
    ASSERT_TRUE(task.is_ready()) << c.what;
    auto& result = task.result();
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(client.urls.size(), c.requests) << c.what;
    std::vector<std::pair<std::string, int>> got;
    for (const auto& item : *result) got.emplace_back(item["name"], item["v"]);
    EXPECT_EQ(got, c.result) << c.what;
  }
}

// The next page is asked for before the items of the one before are handed over (their reading overlaps the
// server's work), and never one more than the rules ask for.
TEST(AccountPaging, EachPageIsHandedOverOnceTheNextIsAskedFor) {
  struct LoggingClient final : HttpClient {
    runtime::Task<HttpResult> send(HttpMethod, std::string url, HttpHeaderList, std::optional<std::string>) override {
      log->push_back("ask " + url);
      if (answers.empty()) co_return velmora::err(std::string("no more answers"));
      HttpAnswer answer = std::move(answers.front());
      answers.pop_front();
      co_return answer;
    }
    std::vector<std::string>* log = nullptr;
    std::deque<HttpAnswer> answers;
  };
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"three pages",
       {R"({"total":250,"data":[{"id":"a"}]})", R"({"total":250,"data":[{"id":"b"}]})",
        R"({"total":250,"data":[{"id":"c"}]})"},
       {"ask 1", "ask 2", "take a", "ask 3", "take b", "take c"}},
      {"an empty page ends it",
       {R"({"total":900,"data":[{"id":"a"}]})", R"({"total":900,"data":[]})"},
       {"ask 1", "ask 2", "take a"}},
      {"no total", {R"({"data":[{"id":"a"}]})"}, {"ask 1"}},
  };
  for (const Case& c : cases) {
    runtime::ManualScheduler scheduler;
    std::vector<std::string> log;
    LoggingClient client;
    client.log = &log;
    for (const auto& body : c.bodies) client.answers.push_back(HttpAnswer{200, {}, body});
    HttpService http(client, client, [] { return []() -> runtime::Task<bool> { co_return true; }(); });
    auto take = [&log](std::vector<ordered_json> items) {
      for (const auto& item : items) log.push_back("take " + item["id"].get<std::string>());
    };
    auto task = fetch_pages_into(http, [](int page) { return std::to_string(page); }, HttpMethod::post, {}, take);
    scheduler.run_pending();
    ASSERT_TRUE(task.is_ready()) << c.what;
    ASSERT_TRUE(task.result()) << c.what << ": " << task.result().error();
    EXPECT_EQ(log, c.expected) << c.what;
  }
}

TEST(AccountPaging, FoldKeysKeepTextNumbersAndMissingApart) {
  const std::string member = "id";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":"1"})", "s1"},          {R"({"id":1})", "j1"},    {R"({"other":1})", "jnull"},
      {R"({"id":null})", "jnull"},      {R"([1])", std::nullopt}, {R"("1")", std::nullopt},
      {R"({"id":{"a":1}})", R"(j{"a":1})"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(page_item_key(ordered_json::parse(text), member), key) << text;
}

TEST(AccountPaging, AFailedPageFailsThePull) {
  runtime::ManualScheduler scheduler;
  ScriptedClient client;
  client.answers.push_back(HttpAnswer{200, {}, R"({"total":300,"data":[{"name":"a"}]})"});
  client.answers.push_back(HttpAnswer{500, {}, "down"});
  HttpService http(client, client, [] { return []() -> runtime::Task<bool> { co_return false; }(); });
  auto task = fetch_pages(http, [](int page) { return "http://h/p" + std::to_string(page); }, HttpMethod::get, {},
                          "name");
  ASSERT_TRUE(task.is_ready());
  ASSERT_FALSE(task.result());
  EXPECT_EQ(task.result().error(), "HTTP 500, down");
}

}  // namespace
}  // namespace velmora::ui::utils
