// The service's API requests: the signed key exchange and the TCP-proxy request against the fake rendezvous server
// (Python: PyNaCl and Python's protobuf runtime, which decodes and records what we send), the URL forms and tests,
// and the direct-then-proxy choice of the API POST.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>

#include "../../tests/service_sandbox.hpp"
#include "rendezvous_fixture.hpp"
#include "servers.hpp"
#include "service/api/api_post.hpp"
#include "service/api/api_url.hpp"
#include "service/api/secure_stream.hpp"
#include "service/api/tcp_proxy.hpp"
#include "service/common/server_addresses.hpp"
#include "service/config/settings.hpp"
#include "service/transport/deadline.hpp"
#include "service/transport/framed_stream.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::api {
namespace {

namespace asio = boost::asio;
using transport::testing::FakeRendezvous;
using velmora::testing::run_coro;

// The options snapshot of the process is taken once: the custom API server every test here sees.
constexpr std::string_view kCustomApi = "https://Api.Custom.Test:8443";

class SnapshotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config::testing::reset_config_store();
    config::override_settings().set("api-server", std::string(kCustomApi));
    ASSERT_EQ(common::get_cached_option("api-server"), kCustomApi);
    config::testing::reset_config_store();
  }
};
const auto* const snapshot_environment = ::testing::AddGlobalTestEnvironment(new SnapshotEnvironment);

class ApiRequests : public service::testing::ServiceSandbox {
 protected:
  // A server for one client, made known as the rendezvous server with its key.
  std::unique_ptr<FakeRendezvous> serve(uint32_t version, std::vector<std::string> options = {}) {
    auto server = std::make_unique<FakeRendezvous>(dir_, version, std::move(options), "rendezvous" + std::to_string(++servers_));
    config::override_settings().set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(server->port()));
    config::override_settings().set("key", velmora::base64_encode(server->key()));
    return server;
  }
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::filesystem::path record_path() const { return dir_.path() / "requests.jsonl"; }

  // The key exchange alone on a framed TCP stream to the server.
  velmora::Result<void, transport::IoError> exchange_with(FakeRendezvous& server, std::string key) {
    asio::io_context io;
    return run_coro(io, [&]() -> asio::awaitable<velmora::Result<void, transport::IoError>> {
      VELMORA_CO_TRY(auto framed, co_await transport::FramedStream::connect(
                                      "127.0.0.1:" + std::to_string(server.port()), std::nullopt, 5000,
                                      velmora::async::real_clock()));
      transport::Stream stream(std::move(framed));
      co_return co_await secure_rendezvous_stream(stream, std::move(key));
    }());
  }

  int servers_ = 0;
};

TEST_F(ApiRequests, KeyExchangeRefusesWhatTheServerDidNotSign) {
  struct Case {
    uint32_t version;
    std::vector<std::string> options;
    std::string error;  // empty: the exchange succeeds
  };
  const Case cases[] = {
      {0, {}, ""},
      {1, {"--key-bit", "set"}, ""},  // the key is used as opened, top bit included
      {7, {}, ""},  // any offered version but 0 negotiates 1 (the server checks the answer's version)
      {0, {"--key-bit", "set"}, "Missing or invalid signed key exchange parameters"},
      {0, {"--offer", "high-bit-no-params", "--key-bit", "set"}, "Missing or invalid signed key exchange parameters"},
      {1, {"--offer", "params-other-key"}, "Key exchange version or public key does not match its signature"},
      {1, {"--offer", "params-other-version"}, "Key exchange version or public key does not match its signature"},
      {0, {"--offer", "other-message"}, "Handshake failed: invalid key exchange message"},
      {0, {"--offer", "close"}, "Handshake failed: invalid key exchange message"},
      {0, {"--offer", "two-keys"}, "Handshake failed: invalid key exchange message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " version " + std::to_string(c.version));
    auto options = c.options;
    options.push_back("--close-after-exchange");
    FakeRendezvous server(dir_, c.version, options, "exchange" + std::to_string(++servers_));
    auto outcome = exchange_with(server, velmora::base64_encode(server.key()));
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_TRUE(server.session_ok()) << server.errors();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.error);
    }
  }
}

TEST_F(ApiRequests, KeyExchangeChecksTheKeyOfAnotherServerAndTheKeyText) {
  FakeRendezvous server(dir_, 1, {"--close-after-exchange"}, "other-key");
  std::array<uint8_t, 32> other = server.key();
  other[0] ^= 1;
  auto wrong = exchange_with(server, velmora::base64_encode(other));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Signature mismatch in key exchange");

  // Refused before anything is read: the server stays silent for ever here, and the answer comes at once.
  const std::string texts[] = {velmora::base64_encode(server.key()).substr(0, 43),
                               velmora::base64_encode(server.key()) + "A", velmora::base64_encode(velmora::Bytes(31, 1)),
                               "not base64 at all, not base64 at all, not64"};
  for (const auto& text : texts) {
    FakeRendezvous silent(dir_, 0, {"--offer", "close"}, "silent" + std::to_string(++servers_));
    auto outcome = exchange_with(silent, text);
    ASSERT_FALSE(outcome) << text;
    EXPECT_EQ(outcome.error().message, "Handshake failed: invalid public key from rendezvous server") << text;
  }
}

// A TCP stream is sealed even while "allow-websocket" is on: only a WebSocket stream skips the exchange.
TEST_F(ApiRequests, TcpStreamRunsTheExchangeWhileWebSocketIsAllowed) {
  config::override_settings().set("allow-websocket", "Y");
  FakeRendezvous server(dir_, 1, {"--close-after-exchange"}, "websocket-allowed");
  auto outcome = exchange_with(server, velmora::base64_encode(server.key()));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(server.session_ok()) << server.errors();
}

TEST(TcpProxyHeaders, CallerHeaderAfterTheContentTypeUnlessItIsOne) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, H> cases[] = {
      {"", {{"Content-Type", "application/json"}}},
      {"Accept text/plain", {{"Content-Type", "application/json"}}},
      {"Accept: text/plain", {{"Content-Type", "application/json"}, {"Accept", "text/plain"}}},
      {"CONTENT-TYPE: text/plain", {{"CONTENT-TYPE", "text/plain"}}},
      {"X-A: b: c", {{"Content-Type", "application/json"}}},
  };
  for (const auto& [text, expected] : cases) {
    H got;
    for (const auto& h : tcp_proxy_headers(text)) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(TcpProxyRequestPath, PathAndQueryWithoutSchemeHostOrFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://10.0.0.7:8443/api/heartbeat?x=1", "/api/heartbeat?x=1"},
      {"https://h/api/x?", "/api/x?"},
      {"https://h/api/x?a=1#frag", "/api/x?a=1"},
      {"https://h/api/x#frag", "/api/x"},
      {"https://user:pw@h", "/"},
  };
  for (const auto& [url, path] : cases) {
    auto got = tcp_proxy_request_path(url);
    ASSERT_TRUE(got) << url;
    EXPECT_EQ(*got, path) << url;
  }
  EXPECT_FALSE(tcp_proxy_request_path("no url"));
}

TEST_F(ApiRequests, PostViaTcpProxySendsTheRequestAndReturnsTheBodyWhateverTheStatus) {
  auto server = serve(1, {"--record", record_path().string(), "--reply-code", "500", "--reply-body", "{\"a\":1}"});
  asio::io_context io;
  auto answer = run_coro(io, post_via_tcp_proxy("https://10.0.0.7:8443/api/heartbeat?x=1#secret", "{\"k\":\"v\"}",
                                                "Accept: text/plain"));
  ASSERT_TRUE(answer) << answer.error().message << server->errors();
  EXPECT_EQ(*answer, "{\"a\":1}");
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u) << server->errors();
  EXPECT_EQ(requests[0]["member"], "tcp_proxy_http_request");
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/heartbeat?x=1");
  EXPECT_EQ(requests[0]["headers"], nlohmann::json::parse(R"([["Content-Type","application/json"],["Accept","text/plain"]])"));
  EXPECT_EQ(requests[0]["body_hex"], velmora::to_hex(std::string_view("{\"k\":\"v\"}")));
}

TEST_F(ApiRequests, TcpProxyFailuresNameWhatWentWrong) {
  {
    auto server = serve(0, {"--reply-code", "200", "--reply-body", "x", "--reply-error", "no upstream"});
    asio::io_context io;
    auto answer = run_coro(io, post_via_tcp_proxy("https://h/api/x", "{}", ""));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "TCP proxy error: no upstream");
  }
  {
    // Closed once the request is in: a close before it could meet the request with a reset instead.
    auto server = serve(1, {"--close-after-request"});
    asio::io_context io;
    auto answer = run_coro(io, post_via_tcp_proxy("https://h/api/x", "{}", ""));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "TCP proxy connection closed without response");
  }
  {
    // A lower-case method goes out in upper case.
    auto server = serve(1, {"--record", record_path().string(), "--reply-code", "200"});
    asio::io_context io;
    auto answer = run_coro(io, http_request_via_tcp_proxy("post", "https://h/p", {}, tcp_proxy_headers("")));
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(recorded()[0]["method"], "POST");
  }
}

// The whole request has 36 s on the caller's clock: a server that takes the request and never answers is given up
// then, not before, and the connection is dropped.
TEST_F(ApiRequests, AnUnansweredTcpProxyRequestEndsAfter36Seconds) {
  auto server = serve(1, {"--record", record_path().string(), "--hold-after-request"});
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  const auto start = clock.now();
  std::optional<velmora::Result<protocol::TcpProxyHttpResponse, transport::IoError>> result;
  std::optional<velmora::async::MonoTime> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto request = http_request_via_tcp_proxy("POST", "https://h/api/x", {}, tcp_proxy_headers(""), clock);
        result.emplace(co_await std::move(request));
        ended = clock.now();
      },
      asio::detached);
  // Connect, key exchange and request run on real sockets while the manual clock stands still.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded().empty() && !result && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(result) << result->error().message << server->errors();
  ASSERT_EQ(recorded().size(), 1u) << server->errors();
  clock.advance(std::chrono::milliseconds(35'999));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(result) << "ended before its limit: " << result->error().message;
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, transport::deadline_elapsed().message);
  EXPECT_EQ(*ended - start, std::chrono::seconds(36));
  // The dropped connection ends the server's session.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server->session_ok()) << server->errors();
  clock.detach(io);
}

TEST(UrlForLog, SchemeHostPortAndPathOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@10.0.0.7:8443/api/heartbeat?token=1#f", "https://10.0.0.7:8443/api/heartbeat"},
      {"https://10.0.0.7:443/x", "https://10.0.0.7/x"},
      {"http://[::1]:80/", "http://[::1]/"},
      {"https://Example.COM/a/b", "https://example.com/a/b"},
      {"not a url", "<invalid-url>"},
      {"mailto:someone", "<invalid-url>"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_log(url), shown) << url;
}

TEST_F(ApiRequests, CustomApiServerIsRecognisedByItsHostAlone) {
  const std::pair<std::string, bool> cases[] = {
      {"https://api.custom.test:8443/api/switch-grant", true},
      {"http://API.CUSTOM.TEST/other", true},
      {"https://api.custom.test.evil/x", false},
      {"https://admin.parlane.net/api/x", false},
      {"garbage", false},
  };
  for (const auto& [url, custom] : cases) EXPECT_EQ(is_custom_api_server_url(url), custom) << url;
}

// Direct outcomes against the proxy's: the table of the API POST.
TEST_F(ApiRequests, DirectAttemptFirstAndTheProxyOnlyForCustomServersAfterFailureOr5xx) {
  struct Case {
    std::string name;
    std::string url;
    velmora::Result<DirectPostResult, transport::IoError> direct;
    bool proxy_works;
    std::string builtin_raw_tcp;
    velmora::Result<std::string, std::string> expected;
    size_t proxied;
  };
  const std::string closed_target = "127.0.0.1:" + std::to_string(transport::testing::free_port());
  const std::string custom = "https://api.custom.test:8443/api/switch-grant";
  const std::string official = "https://admin.parlane.net/api/switch-grant";
  auto failed = velmora::err(transport::io_error(transport::IoErrorKind::Other, "connect failed"));
  const Case cases[] = {
      {"404 is final", custom, DirectPostResult{404, "missing"}, true, "", std::string("missing"), 0},
      {"503, proxy answers", custom, DirectPostResult{503, "busy"}, true, "", std::string("proxied"), 1},
      {"503, proxy fails", custom, DirectPostResult{503, "busy"}, false, "", std::string("busy"), 0},
      {"error, proxy answers", custom, failed, true, "", std::string("proxied"), 1},
      {"error, proxy fails", custom, failed, false, "", velmora::err(std::string("connect failed")), 0},
      {"official 503", official, DirectPostResult{503, "busy"}, true, "", std::string("busy"), 0},
      {"raw TCP only", custom, DirectPostResult{200, "direct"}, true, "Y", std::string("proxied"), 1},
      {"raw TCP never for the official host", official, DirectPostResult{200, "direct"}, true, "Y",
       std::string("direct"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_path());
    config::builtin_settings().set("use-raw-tcp-for-api", c.builtin_raw_tcp);
    std::unique_ptr<FakeRendezvous> server;
    if (c.proxy_works) {
      server = serve(1, {"--record", record_path().string(), "--reply-code", "200", "--reply-body", "proxied"});
    } else {
      // A loopback port nobody listens on (the kernel's choice, released).
      config::override_settings().set("custom-rendezvous-server", closed_target);
    }
    int direct_calls = 0;
    DirectPost direct = [&](std::string, std::string, std::string)
        -> asio::awaitable<velmora::Result<DirectPostResult, transport::IoError>> {
      ++direct_calls;
      co_return c.direct;
    };
    asio::io_context io;
    auto got = run_coro(io, post_api_request(c.url, "{}", "", direct));
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.expected.error());
    }
    EXPECT_EQ(recorded().size(), c.proxied);
    EXPECT_EQ(direct_calls, c.builtin_raw_tcp == "Y" && c.url == custom ? 0 : 1);
  }
  EXPECT_TRUE(logs_.contains("trying TCP proxy fallback"));
  EXPECT_TRUE(logs_.contains("TCP proxy fallback also failed: Failed to connect to " + closed_target));
  EXPECT_TRUE(logs_.contains("to https://api.custom.test:8443/api/switch-grant failed"));
}

// Heartbeat failures: each warning once per 600 s on the caller's clock, then with the count of calls since.
TEST_F(ApiRequests, HeartbeatWarningsAreThrottled) {
  const std::string closed_target = "127.0.0.1:" + std::to_string(transport::testing::free_port());
  config::override_settings().set("custom-rendezvous-server", closed_target);
  DirectPost failing = [](std::string, std::string, std::string)
      -> asio::awaitable<velmora::Result<DirectPostResult, transport::IoError>> {
    co_return velmora::err(transport::io_error(transport::IoErrorKind::Other, "refused"));
  };
  velmora::async::ManualClock clock;
  auto beat = [&] {
    asio::io_context io;
    auto got = run_coro(io, post_api_request("https://api.custom.test:8443/api/heartbeat", "{}", "", failing, clock));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "refused");
  };
  for (int i = 0; i < 3; ++i) beat();
  EXPECT_EQ(logs_.count_prefix("HTTP POST to https://api.custom.test:8443/api/heartbeat failed or 5xx"), 1u);
  EXPECT_EQ(logs_.count_prefix("TCP proxy fallback also failed: "), 1u);
  clock.advance(std::chrono::seconds(599));
  beat();
  EXPECT_EQ(logs_.count_prefix("TCP proxy fallback also failed: "), 1u);
  clock.advance(std::chrono::seconds(1));
  beat();
  EXPECT_TRUE(logs_.contains("trying TCP proxy fallback (x4)"));
  EXPECT_TRUE(logs_.contains("TCP proxy fallback also failed: Failed to connect to " + closed_target + " (x4)"));
}

}  // namespace
}  // namespace service::api
