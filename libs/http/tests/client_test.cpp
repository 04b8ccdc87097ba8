// The client against Python's http.server on loopback, and through Debian's tinyproxy: what goes out, redirects,
// time-outs, error statuses, body limits and sinks, cancellation, and proxies.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora/http/client.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `file` holds a whole first line, and returns it.
std::string first_line(const std::filesystem::path& file, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(file)) {
      const std::string text = velmora::testing::read_file(file);
      if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    }
    std::this_thread::sleep_for(10ms);
  }
  throw velmora::testing::TestSetupError("no line in " + file.string() + " within the time");
}

class Server {
 public:
  Server() {
    const auto script = velmora::testing::component_dir() / "tests" / "http_server.py";
    process_ = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(), script.string()},
        std::map<std::string, std::string>{}, (dir_ / "out.txt").string(), (dir_ / "err.txt").string());
    port_ = std::stoi(first_line(dir_ / "out.txt", 30s));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  velmora::testing::TempDir dir_{"velmora-http"};
  std::unique_ptr<velmora::testing::BackgroundProcess> process_;
  int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Request get(const std::string& path) {
    Request request;
    request.url = server_->url(path);
    request.timeout = 60s;
    return request;
  }
  static Server* server_;
};
Server* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, WhatGoesOutIsWhatPythonReads) {
  struct Case {
    const char* what;
    std::string method;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    std::string expected_method;
    std::string expected_body;
    std::vector<std::pair<std::string, std::string>> expected_headers;
  } cases[] = {
      {"a plain GET", "", std::nullopt, {}, "GET", "", {}},
      {"a POST with its body and headers", "POST", std::string("{\"a\":1}"),
       {"Content-Type: application/json", "X-Empty;"}, "POST", "{\"a\":1}",
       {{"Content-Type", "application/json"}, {"X-Empty", ""}}},
      {"a PUT with a body holding NUL", "PUT", std::string("a\0b", 3), {}, "PUT", std::string("a\0b", 3), {}},
      {"a DELETE without a body", "DELETE", std::nullopt, {"X-Network-Name: net one"}, "DELETE", "",
       {{"X-Network-Name", "net one"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request = get("/echo");
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    request.user_agent = "velmora-test/1";
    request.http_1_1_only = true;
    auto done = perform(request);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->status, 200);
    const auto seen = nlohmann::json::parse(done->body);
    EXPECT_EQ(seen["method"], c.expected_method);
    EXPECT_EQ(seen["body"], c.expected_body);
    std::map<std::string, std::string> headers;
    for (const auto& pair : seen["headers"]) headers[pair[0]] = pair[1];
    EXPECT_EQ(headers["User-Agent"], "velmora-test/1");
    for (const auto& [name, value] : c.expected_headers) EXPECT_EQ(headers[name], value) << name;
  }
}

TEST_F(HttpClientTest, AHeaderLineWithALineBreakIsRefusedBeforeSending) {
  for (const std::string& line : {std::string("X-A: b\r\nX-Injected: c"), std::string("X-A: b\nc"),
                                 std::string("X-A: b\0c", 8)}) {
    Request request = get("/echo");
    request.headers = {"X-Fine: yes", line};
    auto done = perform(request);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::kBadHeader);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndWithinTheirLimit) {
  // Not followed: the redirect itself, with the address it names made absolute.
  auto kept = perform(get("/redirect/2"));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->body, "moved on");
  EXPECT_EQ(kept->redirect_url, server_->url("/redirect/1"));

  Request followed = get("/redirect/3");
  followed.max_redirects = 5;
  auto arrived = perform(followed);
  ASSERT_TRUE(arrived) << arrived.error().message;
  EXPECT_EQ(arrived->status, 200);
  EXPECT_EQ(arrived->body, "arrived");

  Request too_many = get("/redirect/9");
  too_many.max_redirects = 5;
  auto stopped = perform(too_many);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::kTransfer);
  EXPECT_EQ(stopped.error().message, "Number of redirects hit maximum amount");

  // Redirects allowed to HTTPS only: the HTTP one is not taken.
  Request https_only = get("/redirect/1");
  https_only.max_redirects = 5;
  https_only.redirect_protocols = "https";
  auto refused = perform(https_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported protocol");

  // A scheme the request does not allow is not even tried.
  Request plain = get("/echo");
  plain.protocols = "https";
  auto not_tried = perform(plain);
  ASSERT_FALSE(not_tried);
  EXPECT_EQ(not_tried.error().message, "Unsupported protocol");
}

TEST_F(HttpClientTest, AnErrorStatusIsAResponseNotAFailure) {
  for (const int code : {404, 500, 503}) {
    auto done = perform(get("/status/" + std::to_string(code)));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->status, code);
    EXPECT_EQ(done->body, "status " + std::to_string(code));
  }
}

TEST_F(HttpClientTest, TimeOutsEndTheTransferWithTheirOwnKind) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void(Request&)> limit;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"the whole transfer", "/late", [](Request& r) { r.timeout = 300ms; }, ErrorKind::kTransfer, "Timeout was reached"},
      {"the response after the request went out", "/late",
       [](Request& r) {
         r.timeout.reset();
         r.response_timeout = 300ms;
       },
       ErrorKind::kResponseLate, "no complete response within the time limit"},
      {"a stalled body", "/stall",
       [](Request& r) {
         r.timeout.reset();
         r.stall_timeout = 1s;
       },
       ErrorKind::kTransfer, "Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request = get(c.path);
    c.limit(request);
    const auto before = std::chrono::steady_clock::now();
    auto done = perform(request);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_LT(took, 15s);
  }
}

TEST_F(HttpClientTest, BodyLimitsSinksHeadsAndCancellation) {
  Request limited = get("/big/1000");
  limited.max_body = 999;
  auto too_large = perform(limited);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(too_large.error().status, 200);
  limited.max_body = 1000;
  auto fits = perform(limited);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->body, std::string(1000, 'x'));

  // The sink takes a large body in pieces; the head is seen once, before its first byte.
  Request sunk = get("/big/3000000");
  std::string taken;
  int heads = 0;
  sunk.on_head = [&](const Head& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(taken.empty());
    return true;
  };
  sunk.on_body = [&](std::string_view chunk) {
    taken.append(chunk);
    return true;
  };
  std::vector<std::string> lines;
  sunk.on_header_line = [&](std::string_view line) { lines.emplace_back(line); };
  auto sink_done = perform(sunk);
  ASSERT_TRUE(sink_done) << sink_done.error().message;
  EXPECT_TRUE(sink_done->body.empty());
  EXPECT_EQ(taken.size(), 3000000u);
  EXPECT_EQ(heads, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("HTTP/1.", 0), 0u);
  EXPECT_EQ(lines.back(), "\r\n");

  // A head that names a redirect, refused by its callback before any body byte is taken.
  Request head_only = get("/redirect/4");
  std::string named;
  head_only.on_head = [&](const Head& head) {
    named = head.redirect_url;
    return false;
  };
  auto stopped = perform(head_only);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::kStopped);
  EXPECT_EQ(named, server_->url("/redirect/3"));

  // Cancellation is asked also while nothing arrives.
  Request cancelled = get("/late");
  const auto started = std::chrono::steady_clock::now();
  cancelled.keep_going = [&] { return std::chrono::steady_clock::now() - started < 200ms; };
  auto given_up = perform(cancelled);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind, ErrorKind::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(HttpClientTest, TheUrlParsersVerdict) {
  EXPECT_TRUE(check_url("http://127.0.0.1:1/a?b=c"));
  auto refused = check_url("http://[::1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bad IPv6 address");
}

// Debian's tinyproxy on loopback, with basic authentication.
class HttpProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
      throw velmora::testing::TestSetupError("Debian's tinyproxy is not installed (scripts/install-deps.sh)");
    }
    port_ = velmora::testing::free_loopback_port();
    const auto conf = dir_ / "tinyproxy.conf";
    velmora::testing::write_file(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(port_) +
                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                                           "BasicAuth aladdin sesame-42\nLogLevel Info\n");
    proxy_ = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, std::map<std::string, std::string>{},
        (dir_ / "out.log").string(), (dir_ / "err.log").string());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!velmora::testing::loopback_accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw velmora::testing::TestSetupError("tinyproxy did not start: " + velmora::testing::read_file(dir_ / "err.log"));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  velmora::testing::TempDir dir_{"velmora-http-proxy"};
  std::unique_ptr<velmora::testing::BackgroundProcess> proxy_;
  int port_ = 0;
};

TEST_F(HttpProxyTest, TheProxyCarriesTheRequestWithItsCredentials) {
  Request through = get("/echo");
  through.proxy = Proxy{proxy_url(), "aladdin", "sesame-42"};
  auto done = perform(through);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->status, 200) << done->body;
  const auto seen = nlohmann::json::parse(done->body);
  std::string via;
  for (const auto& pair : seen["headers"]) {
    if (pair[0] == "Via") via = pair[1];
  }
  EXPECT_NE(via.find("tinyproxy"), std::string::npos) << seen.dump();

  // Without or with wrong credentials the proxy answers with its refusal (tinyproxy says 401), never the target.
  for (const Proxy& proxy : {Proxy{proxy_url(), "", ""}, Proxy{proxy_url(), "aladdin", "wrong"}}) {
    Request refused = get("/echo");
    refused.proxy = proxy;
    auto answer = perform(refused);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->status == 401 || answer->status == 407) << answer->status;
  }

  // A proxy of the environment: used when the request names none, not when it names "no proxy".
  velmora::testing::ScopedEnv environment("http_proxy", "http://aladdin:sesame-42@127.0.0.1:" + std::to_string(port_));
  velmora::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  auto by_environment = perform(get("/echo"));
  ASSERT_TRUE(by_environment) << by_environment.error().message;
  EXPECT_NE(by_environment->body.find("tinyproxy"), std::string::npos);
  Request direct = get("/echo");
  direct.proxy = Proxy{};
  auto straight = perform(direct);
  ASSERT_TRUE(straight) << straight.error().message;
  EXPECT_EQ(straight->body.find("tinyproxy"), std::string::npos);
}

}  // namespace
}  // namespace velmora::http
