// The HTTP service on both roads against the Python account server: what the server receives (method, path,
// query by urllib.parse, headers in order, body), what the caller reads, and the core road's own rules (polls, one
// request per URL in flight, the 30 s bound).

#include <gtest/gtest.h>

#include <unistd.h>

#include "account_server_fixture.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::utils::testing {
namespace {

using nlohmann::json;

// The request headers as the server received them, without the ones each client adds on its own.
std::vector<std::pair<std::string, std::string>> sent_headers(const json& entry) {
  // Accept-Encoding and Content-Length are dropped here as well, so tests that care about them
  // read them with header_value.
  static const std::set<std::string> added = {"host", "connection", "accept-encoding", "accept-language",
                                              "user-agent", "accept", "content-length"};
  std::vector<std::pair<std::string, std::string>> out;
  // The headers come as a list of pairs, so order and repeats survive and the tests can compare
  // the whole sequence.
  for (const auto& pair : entry["headers"]) {
    std::string name = pair[0];
    std::string lower = name;
    // Names are lowered because header names ignore case and the two roads need not spell them
    // alike. The cast to unsigned char matters: tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!added.count(lower)) out.emplace_back(lower, pair[1]);
  }
  return out;
}

// The wanted name must be given in lower case, since only the received names are lowered. The
// first match wins, and the marker text tells a missing header from one with an empty value.
std::string header_value(const json& entry, const std::string& wanted) {
  for (const auto& pair : entry["headers"]) {
    std::string name = pair[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == wanted) return pair[1];
  }
  return "<none>";
}

// Runs each test twice: true sends requests through the core, false through the UI's own client.
class HttpRoads : public AccountServerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AccountServerFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // road would be set on a fixture that is half built.
    if (HasFatalFailure()) return;
    use_core_road(GetParam());
  }
  // The road the last request took, from the core's call log.
  bool went_through_core() { return !backdoor->calls_of("main_http_request").empty(); }
};

TEST_P(HttpRoads, RequestsArriveAsSentAndAnswersAreRead) {
  // The name "ada" is tied to the token, so reading it back shows that the Authorization header
  // was understood by the server.
  set_state({{"tokens", {{"tok-1", "ada"}}}});
  clear_received();
  // Starting the server and setting its state may have used the core, so the log is emptied for
  // went_through_core to speak of this request alone.
  backdoor->parlane_test_clear_call_log();
  const std::string body = R"({"id":"123","uuid":"u"})";
  auto answer = run(http->sendRequest(base + "/api/currentUser", HttpMethod::post,
                                      HttpHeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-1"}},
                                      body));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(went_through_core(), GetParam());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(json::parse(answer->body)["name"], "ada");
  bool typed = false;
  // Compares with the lower-case name, so both roads must hand header names to the caller in lower
  // case.
  for (const auto& [name, value] : answer->headers) typed |= name == "content-type" && value == "application/json";
  EXPECT_TRUE(typed) << "the answer's headers reach the caller";

  // A GET carries no body, and no header list means exactly the JSON content type.
  auto got = run(http->sendRequest(base + "/api/login-options", HttpMethod::get, std::nullopt, std::string("ignored")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::parse(got->body), json::array({"oidc/google", "password"}));

  const json log = received();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/currentUser");
  EXPECT_EQ(log[0]["body"], body);
  EXPECT_EQ(log[0]["order"], json::array({"id", "uuid"}));
  EXPECT_EQ(sent_headers(log[0]), (std::vector<std::pair<std::string, std::string>>{
                                      {"content-type", "application/json"}, {"authorization", "Bearer tok-1"}}));
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["body"], "");
  // The length must be absent for a GET, not merely 0; the next test asks for the opposite from
  // writes.
  EXPECT_EQ(header_value(log[1], "content-length"), "<none>");
  EXPECT_EQ(sent_headers(log[1]),
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
}

// A write without a body still says its length is 0 (a server may refuse a body-bearing method without one), on
// each road, whether the caller names the length or not, and the caller's headers arrive as before.
TEST_P(HttpRoads, AnEmptyBodyIsSentWithLengthZero) {
  set_state({{"tokens", {{"tok-1", "ada"}}}});
  // Without a header list the default JSON content type is expected; the named list spells out the
  // length itself, which must not change the result.
  struct Case {
    HttpMethod method;
    const char* name;
    std::optional<HttpHeaderList> headers;
  };
  const HttpHeaderList named{{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"},
                             {"Content-Length", "0"}};
  const Case cases[] = {
      {HttpMethod::post, "POST", std::nullopt},
      {HttpMethod::post, "POST", named},
      {HttpMethod::put, "PUT", std::nullopt},
      {HttpMethod::del, "DELETE", std::nullopt},
      {HttpMethod::del, "DELETE", named},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the log holds exactly one entry and log[0] belongs to this
    // method.
    clear_received();
    // The body is present but empty, which is not the same argument as no body at all.
    auto answer = run(http->sendRequest(base + "/api/currentUser", c.method, c.headers, std::string()));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    const json log = received();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0]["method"], c.name);
    EXPECT_EQ(log[0]["body"], "");
    EXPECT_EQ(header_value(log[0], "content-length"), "0") << c.name << " " << log[0]["headers"].dump();
    // Content-Length is missing here even for the named list because sent_headers filters it out;
    // the line before has checked it. The order is the caller's: Authorization, then Content-Type.
    const std::vector<std::pair<std::string, std::string>> expected =
        c.headers ? std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer tok-1"},
                                                                     {"content-type", "application/json"}}
                  : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}};
    EXPECT_EQ(sent_headers(log[0]), expected) << c.name;
  }
}

TEST_P(HttpRoads, PagedPullAsksForEachPageWithItsQuery) {
  json users = json::array();
  // With 100 users to a page, 250 make pages of 100, 100 and 50. The pull must stop after the
  // third request, and its last item is user249.
  for (int i = 0; i < 250; ++i) users.push_back({{"name", "user" + std::to_string(i)}});
  set_state({{"tokens", {{"tok-1", "ada"}}}, {"users", users}});
  clear_received();
  auto items = run(fetch_pages(
      *http,
      [this](int page) {
        // The empty "accessible" value has to reach the server as a pair of its own and not be
        // dropped from the query.
        return query_url(base, "/api/users",
                         {{"current", std::to_string(page)}, {"pageSize", "100"}, {"accessible", ""}, {"status", "1"}});
      },
      HttpMethod::get, account_headers("tok-1", {.bearer = true}), "name"));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 250u);
  EXPECT_EQ((*items)[249]["name"], "user249");
  const json log = received();
  ASSERT_EQ(log.size(), 3u);
  for (int page = 0; page < 3; ++page) {
    // Pages are numbered from 1 while the log counts from 0, so log[0] must carry current=1 and
    // log[2] current=3. The array form also fixes the order of the parameters.
    const json query = json::array({json::array({"current", std::to_string(page + 1)}), json::array({"pageSize", "100"}),
                                    json::array({"accessible", ""}), json::array({"status", "1"})});
    EXPECT_EQ(log[page]["query"], query);
    // Only the bearer option was asked for, so no content type may appear next to the token.
    EXPECT_EQ(sent_headers(log[page]),
              (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer tok-1"}}));
  }
}

TEST_P(HttpRoads, ServerFailuresReadByTheSharedRules) {
  set_state({{"tokens", {{"tok-1", "ada"}}}});
  struct Case {
    json injection;
    std::string expected;
  };
  // An error status gives "HTTP 500, boom" when the body has text to show and plain "HTTP 503"
  // when it is an empty object. With status 200 the body decides: an "error" member is passed on
  // word for word, and a body of null, which holds no page, becomes the message itself.
  const Case cases[] = {
      {{{"path", "/api/users"}, {"status", 500}, {"body", "boom"}}, "HTTP 500, boom"},
      {{{"path", "/api/users"}, {"status", 200}, {"body", R"({"error":"Admin required!"})"}}, "Admin required!"},
      {{{"path", "/api/users"}, {"status", 503}, {"body", "{}"}}, "HTTP 503"},
      {{{"path", "/api/users"}, {"status", 200}, {"body", "null"}}, "null"},
  };
  for (const Case& c : cases) {
    // Each injection serves one request. The pull must give up at its first failed page, or a
    // further request would meet the server's normal answer.
    inject(c.injection);
    auto items = run(fetch_pages(
        *http, [this](int page) { return query_url(base, "/api/users", {{"current", std::to_string(page)}}); },
        HttpMethod::get, account_headers("tok-1", {.bearer = true}), "name"));
    ASSERT_FALSE(items) << c.injection.dump();
    EXPECT_EQ(items.error(), c.expected);
  }
}

TEST_P(HttpRoads, AGzipAnswerAskedForArrivesDecoded) {
  // The "data" member is text that itself holds JSON, with tag_colors as text once more inside it.
  // Comparing the whole value shows that these inner texts arrive unchanged.
  const json legacy = {{"data", R"({"tags":["a"],"peers":[],"tag_colors":"{}"})"}, {"licensed_devices", 3}};
  set_state({{"tokens", {{"tok-1", "ada"}}}, {"legacy", legacy}});
  clear_received();
  auto answer = run(http->sendRequest(base + "/api/ab", HttpMethod::get,
                                      account_headers("tok-1", {.bearer = true, .json = true, .gzip = true})));
  ASSERT_TRUE(answer) << answer.error();
  // Parsing would throw on bytes that were still compressed, so this line also proves the
  // decoding.
  EXPECT_EQ(json::parse(answer->body), legacy);
  const json log = received();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(header_value(log[0], "accept-encoding"), "gzip");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, HttpRoads, ::testing::Values(true, false),
                         [](const auto& road) { return road.param ? "ThroughTheCore" : "UiClient"; });

// Over TLS with a test authority made by openssl: each road reaches the server when it trusts that authority, and
// refuses the server's certificate (nothing answered, nothing taken for an answer) when it does not.
class TlsRoads : public AccountServerFixture, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  bool tls() const override { return true; }
  bool core_road() const { return std::get<0>(GetParam()); }
  bool trusted() const { return std::get<1>(GetParam()); }
  std::string ui_road_ca_file() const override { return trusted() ? ca_file : std::string(); }
  // Both trust settings follow the same parameter, so whichever road a run uses, it either knows
  // the authority or does not.
  bool core_trusts_authority() const override { return trusted(); }
  void SetUp() override {
    AccountServerFixture::SetUp();
    if (HasFatalFailure()) return;
    use_core_road(core_road());
  }
};

TEST_P(TlsRoads, TheCertificateIsChecked) {
  // Over a plain http address the trusted runs would pass without any certificate being looked at.
  ASSERT_TRUE(base.starts_with("https://")) << base;
  set_state({{"tokens", {{"tok-1", "ada"}}}});
  clear_received();
  backdoor->parlane_test_clear_call_log();
  auto answer = run(http->sendRequest(base + "/api/currentUser", HttpMethod::post,
                                      HttpHeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-1"}},
                                      std::string(R"({"id":"123","uuid":"u"})")));
  // Checked for trusted and untrusted runs alike: a refused certificate must not make the request
  // change to the other road.
  EXPECT_EQ(!backdoor->calls_of("main_http_request").empty(), core_road());
  if (trusted()) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body)["name"], "ada");
    EXPECT_EQ(received().size(), 1u);
  } else {
    // The status is read only when the expectation fails, which is exactly when an answer exists.
    EXPECT_FALSE(answer) << "a certificate of an unknown authority was taken: " << answer->status;
    // The handshake has to fail before the request is sent, so the token never gets to a server
    // that was not recognised.
    EXPECT_EQ(received().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRoads, TlsRoads, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& param_info) {
                           // The first part must be a std::string, since two character pointers
                           // cannot be added. The four runs are named CoreTrusted, CoreUntrusted,
                           // UiTrusted and UiUntrusted.
                           return std::string(std::get<0>(param_info.param) ? "Core" : "Ui") +
                                  (std::get<1>(param_info.param) ? "Trusted" : "Untrusted");
                         });

// These tests stay on the road the fixture sets up by itself; only the proxy test chooses one.
class CoreRoad : public AccountServerFixture {};

TEST_F(CoreRoad, APollSeesTheRunningMarkThenTheAnswer) {
  // The 0.4 s delay keeps the request unfinished over several polls, so at least three status
  // calls are expected: some that see the running mark and one that brings the answer.
  inject({{"path", "/api/login-options"}, {"delay", 0.4}});
  backdoor->parlane_test_clear_call_log();
  auto answer = run(http->sendRequest(base + "/api/login-options", HttpMethod::get));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_GE(backdoor->calls_of("main_get_http_status").size(), 3u) << "asked again while the server waited";
}

TEST_F(CoreRoad, TwoRequestsToOneUrlEachGetTheirOwnAnswer) {
  // The first answer is held back for 0.5 s and the second is immediate. If both requests were in
  // flight at once, the second answer could arrive first and be taken by the wrong caller.
  inject({{"path", "/api/login-options"}, {"status", 200}, {"body", R"(["oidc/first"])"}, {"delay", 0.5}});
  inject({{"path", "/api/login-options"}, {"status", 200}, {"body", R"(["oidc/second"])"}});
  auto first = http->sendRequest(base + "/api/login-options", HttpMethod::get);
  // Started while the first request is still open, which is the case under test; waiting for the
  // first one here would hide any mix-up.
  auto second = http->sendRequest(base + "/api/login-options", HttpMethod::get);
  ASSERT_TRUE(drive(first));
  ASSERT_TRUE(drive(second));
  ASSERT_TRUE(first.result()) << first.result().error();
  ASSERT_TRUE(second.result()) << second.result().error();
  EXPECT_EQ(first.result()->body, R"(["oidc/first"])");
  EXPECT_EQ(second.result()->body, R"(["oidc/second"])");
  // Two arrivals show that the second caller was served by a request of its own and not by a
  // shared answer.
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(CoreRoad, ARequestTheCoreNeverFinishesFailsAfterThirtySeconds) {
  // The server waits 20 s of real time, far longer than the loop below needs, so its answer cannot
  // come before the window's limit.
  inject({{"path", "/api/login-options"}, {"delay", 20}});
  auto answer = http->sendRequest(base + "/api/login-options", HttpMethod::get);
  // The window's clock runs ahead of the wall clock here: 31 s pass for the window while the server waits.
  for (int i = 0; i < 400 && !answer.is_ready(); ++i) {
    backdoor->parlane_test_flush(5000);
    scheduler.advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(answer.is_ready());
  ASSERT_FALSE(answer.result());
  EXPECT_EQ(answer.result().error(), "The HTTP request failed");
}

TEST_F(CoreRoad, ACoreThatCannotStartTheRequestFails) {
  // The scheme is one the request cannot be started with, so the failure does not depend on a
  // server. The caller reads the same text as after a timeout.
  auto answer = run(http->sendRequest("ftp://127.0.0.1/api/login", HttpMethod::post));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The HTTP request failed");
}

TEST_F(CoreRoad, AMalformedCoreAnswerIsReadAsNoAnswer) {
  // Each row spoils one thing: no text at all, a number as the body, the status as text, a number
  // as a header value, and an array in place of the object. Wrong types are refused, not
  // converted, so "200" in quotes is an error.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "The HTTP request failed"},
      {R"({"status_code":200,"headers":{},"body":5})", "\"body\" is not text"},
      {R"({"status_code":"200","headers":{},"body":""})", "\"status_code\" is not an integer"},
      {R"({"status_code":200,"headers":{"a":1},"body":""})", "a header value is not text"},
      {"[]", "the answer is not a JSON object"},
  };
  for (const auto& [text, why] : cases) {
    auto read = read_core_http_status(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), why);
  }
  // A single space is the core's mark for a request still under way. It must read as a success
  // with running set, or polling would end with an error.
  auto running = read_core_http_status(std::string(" "));
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
}

// With a proxy set, requests go through the core even with the option "N", and through the proxy (Debian's
// tinyproxy on loopback, which marks what it forwards with a Via header).
TEST_F(CoreRoad, AProxySendsRequestsThroughTheCoreAndTheProxy) {
  // A missing proxy raises a setup error where a skip would let the run look complete without this
  // check.
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
    throw velmora::testing::TestSetupError("Debian's tinyproxy is not installed (scripts/install-deps.sh)");
  }
  const int port = velmora::testing::free_loopback_port();
  const auto conf = dir.path() / "tinyproxy.conf";
  velmora::testing::write_file(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\nLogLevel Info\n");
  // The -d option keeps tinyproxy in the foreground, so the process started here is the proxy
  // itself and stop() reaches it.
  velmora::testing::BackgroundProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, {},
                                            (dir.path() / "proxy.out").string(), (dir.path() / "proxy.err").string());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The port accepts connections only some time after the process starts; a request sent earlier
  // would fail for that reason alone.
  while (!velmora::testing::loopback_accepts(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tinyproxy did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto socks = impl->mainSetSocks("http://127.0.0.1:" + std::to_string(port), "", "");
  // Awaited so that the proxy setting has been handled before the request chooses its road.
  ASSERT_TRUE(await(socks));
  // Turns the core road off, so the core call found below can only be due to the proxy.
  use_core_road(false);
  clear_received();
  backdoor->parlane_test_clear_call_log();
  auto answer = run(http->sendRequest(base + "/api/login-options", HttpMethod::get));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(backdoor->calls_of("main_http_request").empty()) << "a proxy sends the request through the core";
  const json log = received();
  ASSERT_EQ(log.size(), 1u);
  // The Via header is read from what the server received, which shows that the core really used
  // the proxy and did not connect directly.
  EXPECT_NE(header_value(log[0], "via").find("tinyproxy"), std::string::npos) << log[0]["headers"].dump();
  proxy.stop();
}

}  // namespace
}  // namespace velmora::ui::utils::testing
