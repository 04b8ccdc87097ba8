// The HTTP clients and their TLS ladder against Python's http.server and ssl with an openssl-made CA (named in
// SSL_CERT_FILE, not among the built-in anchors) or a self-signed certificate.
#include <gtest/gtest.h>

#include "../../common/tests/service_sandbox.hpp"
#include "api_server_fixture.hpp"
#include "service/common/tls_cache.hpp"
#include "service/config/settings.hpp"
#include "service/rvks_http/tls_fallback.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

#include <unistd.h>

#include <thread>

namespace service::rvks_http {
namespace {

namespace asio = boost::asio;
using testing::ApiServer;

class HttpClients : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    common::reset_tls_cache();
    certs_ = testing::make_certificates(dir_.path() / "certs");
  }
  void TearDown() override {
    common::reset_tls_cache();
    ServiceSandbox::TearDown();
  }
  velmora::Result<velmora::http::Response, HttpError> post(const std::string& url, const std::string& header = "") {
    asio::io_context io;
    const auto cached = common::tls_cache_get_type(url);
    const auto accept = common::tls_cache_get_accept_invalid(url);
    return velmora::testing::run_coro(io, post_json_with_tls_fallback("{\"a\":1}", url, header, url, cached, accept, accept));
  }

  std::filesystem::path certs_;
  // The CA as the system's roots; every environment proxy points at a port nobody listens on.
  velmora::testing::ScopedEnv cert_file_{"SSL_CERT_FILE", (dir_.path() / "certs/ca.pem").string()};
  std::string dead_proxy_ = "http://127.0.0.1:" + std::to_string(velmora::testing::free_loopback_port());
  velmora::testing::ScopedEnv https_proxy_{"https_proxy", dead_proxy_};
  velmora::testing::ScopedEnv http_proxy_{"http_proxy", dead_proxy_};
  velmora::testing::ScopedEnv all_proxy_{"ALL_PROXY", dead_proxy_};
};

TEST_F(HttpClients, PostReachesTheServerAndRecordsTheBackendThatDid) {
  ApiServer server(dir_.path(), "ca-signed", {{{"status", 500}, {"body", "{\"e\":1}"}}}, certs_, "server");
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/api/x";
  auto response = post(url, "X-Extra: yes");
  ASSERT_TRUE(response) << response.error().message << server.errors();
  EXPECT_EQ(response->status, 500);  // any status counts as reached
  EXPECT_EQ(response->body, "{\"e\":1}");
  EXPECT_EQ(common::tls_cache_get_type(url), common::TlsType::BuiltinTls);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/x");
  EXPECT_EQ(requests[0]["body"], "{\"a\":1}");
  std::vector<std::string> names;
  for (const auto& h : requests[0]["headers"]) names.push_back(h[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Extra"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());

  // A header text of three pieces adds nothing of its own.
  ASSERT_TRUE(post(url, "X-A: b: c"));
  for (const auto& h : server.requests().back()["headers"]) EXPECT_NE(h[0], "X-A");
}

// TLS ended by Debian's stunnel4 (the CA-signed certificate) in front of the plain recording server.
TEST_F(HttpClients, PostReachesTheServerBehindStunnel) {
  if (::access("/usr/bin/stunnel4", X_OK) != 0) {
    throw velmora::testing::TestSetupError("/usr/bin/stunnel4 is not installed (scripts/install-deps.sh)");
  }
  ApiServer server(dir_.path(), "behind-stunnel", {{{"status", 201}, {"body", "{\"ok\":true}"}}}, certs_, "");
  const int port = velmora::testing::free_loopback_port();
  const auto conf = dir_.path() / "stunnel.conf";
  velmora::testing::write_file(conf, "foreground = yes\npid =\ndebug = 5\n[api]\naccept = 127.0.0.1:" +
                                         std::to_string(port) + "\nconnect = 127.0.0.1:" +
                                         std::to_string(server.port()) + "\ncert = " + (certs_ / "server.pem").string() +
                                         "\nkey = " + (certs_ / "server.key").string() + "\n");
  const auto log = dir_.path() / "stunnel.err";
  velmora::testing::BackgroundProcess stunnel({"/usr/bin/stunnel4", conf.string()}, {},
                                              (dir_.path() / "stunnel.out").string(), log.string());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!velmora::testing::loopback_accepts(port) && stunnel.running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stunnel.running()) << velmora::testing::read_file(log);
  const std::string url = "https://localhost:" + std::to_string(port) + "/api/heartbeat";
  auto response = post(url);
  ASSERT_TRUE(response) << response.error().message << velmora::testing::read_file(log);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"ok\":true}");
  EXPECT_EQ(common::tls_cache_get_type(url), common::TlsType::BuiltinTls);
  EXPECT_EQ(common::tls_cache_get_accept_invalid(url), false);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/heartbeat");
  EXPECT_EQ(requests[0]["body"], "{\"a\":1}");
  EXPECT_NE(velmora::testing::read_file(log).find("accepted connection"), std::string::npos)
      << velmora::testing::read_file(log);
}

// The system's roots hold the CA only as a trusted certificate (openssl x509 -trustout), which OpenSSL's own
// lookup reads and the built-in store does not: the built-in attempt fails, native TLS reaches the server and is
// the choice cached, which the next request uses alone.
TEST_F(HttpClients, BuiltInFailsAndNativeIsCached) {
  const auto trusted = dir_.path() / "certs/ca-trusted.pem";
  auto made = velmora::testing::run_process({"openssl", "x509", "-in", (certs_ / "ca.pem").string(), "-trustout",
                                             "-addtrust", "serverAuth", "-out", trusted.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_NE(velmora::testing::read_file(trusted).find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  velmora::testing::ScopedEnv roots{"SSL_CERT_FILE", trusted.string()};
  ApiServer server(dir_.path(), "native-only", {{{"status", 200}, {"body", "ok"}}}, certs_, "server");
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/api/x";
  auto response = post(url);
  ASSERT_TRUE(response) << response.error().message << server.errors();
  EXPECT_EQ(response->body, "ok");
  EXPECT_TRUE(logs_.contains("try again with native TLS"));
  EXPECT_EQ(common::tls_cache_get_type(url), common::TlsType::NativeTls);
  EXPECT_EQ(common::tls_cache_get_accept_invalid(url), false);
  EXPECT_EQ(server.requests().size(), 1u);
  const auto tries = logs_.count_prefix("HTTP request failed: ");
  auto again = post(url);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(logs_.count_prefix("HTTP request failed: "), tries) << "the cached choice was not tried alone";
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClients, SelfSignedServerIsReachedOnlyWithTheInsecureOption) {
  ApiServer server(dir_.path(), "self-signed", {{{"status", 200}, {"body", "ok"}}}, certs_, "self");
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/api/x";
  auto refused = post(url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connection_failure) << refused.error().message;
  EXPECT_FALSE(common::tls_cache_get_type(url));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs_.contains("try again with native TLS"));
  EXPECT_FALSE(logs_.contains("danger accept invalid cert"));

  config::override_settings().set("allow-insecure-tls-fallback", "Y");
  auto accepted = post(url);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->body, "ok");
  EXPECT_EQ(common::tls_cache_get_type(url), common::TlsType::BuiltinTls);
  EXPECT_EQ(common::tls_cache_get_accept_invalid(url), true);
  EXPECT_TRUE(logs_.contains("danger accept invalid cert"));
}

TEST_F(HttpClients, CachedChoiceIsTriedAloneAndTheProbeAlwaysGivesAClient) {
  const std::string url = "https://localhost:" + std::to_string(velmora::testing::free_loopback_port()) + "/api/x";
  common::tls_cache_upsert(url, common::TlsType::NativeTls, false);
  auto gone = post(url);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().connection_failure);
  EXPECT_FALSE(logs_.contains("try again"));

  common::reset_tls_cache();
  auto client = create_probed_http_client(url, url, common::TlsType::BuiltinTls, false, false, false);
  EXPECT_EQ(client.backend, common::TlsType::NativeTls);
  EXPECT_FALSE(client.accept_invalid);
  EXPECT_TRUE(logs_.contains("trying native TLS next"));
  EXPECT_FALSE(common::tls_cache_get_type(url));
}

TEST_F(HttpClients, ConfiguredProxyCarriesTheRequestAndAnUnusableOneGivesTheDefaultClient) {
  config::override_settings().set("proxy-url", "socks5://not an address");
  auto client = create_http_client_async(common::TlsType::NativeTls, true);
  EXPECT_EQ(client.backend, common::TlsType::Plain);
  EXPECT_FALSE(client.accept_invalid);
  EXPECT_TRUE(client.proxy.url.empty());
  EXPECT_TRUE(logs_.contains("Failed to configure proxy: "));

  config::override_settings().set("proxy-url", "http://127.0.0.1:3128");
  config::override_settings().set("proxy-username", "user");
  auto without_password = create_http_client(common::TlsType::BuiltinTls, false);
  EXPECT_EQ(without_password.proxy.url, "http://127.0.0.1:3128");
  EXPECT_TRUE(without_password.proxy.username.empty()) << "credentials only when both are given";
}

// The configured proxy carries the POST (Debian's tinyproxy with basic authentication, microsocks for SOCKS5),
// while the environment's proxies point at a dead port.
TEST_F(HttpClients, DebianProxiesCarryThePost) {
  ApiServer server(dir_.path(), "behind-proxies", {{{"status", 200}, {"body", "ok"}}}, certs_, "server");
  // The address itself: a name resolved on this side may go to "::1" through SOCKS5, where the server is not.
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/x";
  struct Proxy {
    std::string name;
    std::vector<std::string> argv;
    std::string url;
  };
  const int tiny_port = velmora::testing::free_loopback_port();
  const auto conf = dir_.path() / "tinyproxy.conf";
  velmora::testing::write_file(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(tiny_port) +
                                         "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nBasicAuth user pass-1\n"
                                         "LogLevel Connect\n");
  const int socks_port = velmora::testing::free_loopback_port();
  const Proxy proxies[] = {
      {"tinyproxy", {"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, "http://127.0.0.1:" + std::to_string(tiny_port)},
      {"microsocks", {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
       "socks5://127.0.0.1:" + std::to_string(socks_port)},
  };
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.name);
    if (::access(p.argv[0].c_str(), X_OK) != 0) {
      throw velmora::testing::TestSetupError(p.argv[0] + " is not installed (scripts/install-deps.sh)");
    }
    velmora::testing::BackgroundProcess proxy(p.argv, {}, (dir_.path() / (p.name + ".out")).string(),
                                              (dir_.path() / (p.name + ".err")).string());
    const auto port = std::stoi(p.url.substr(p.url.rfind(':') + 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!velmora::testing::loopback_accepts(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    config::override_settings().set("proxy-url", p.url);
    config::override_settings().set("proxy-username", "user");
    config::override_settings().set("proxy-password", "pass-1");
    common::reset_tls_cache();
    const size_t before = server.requests().size();
    auto response = post(url);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_FALSE(logs_.contains("Failed to set up proxy")) << "the configured proxy was not used";
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(server.requests().size(), before + 1);
    if (p.name == "tinyproxy") {
      const std::string log = velmora::testing::read_file(dir_.path() / "tinyproxy.out") +
                              velmora::testing::read_file(dir_.path() / "tinyproxy.err");
      EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace service::rvks_http
