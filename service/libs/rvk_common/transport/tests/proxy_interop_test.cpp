// Proxied connects to the fake rendezvous server through Debian's proxies on loopback: tinyproxy (HTTP CONNECT
// with basic authentication), microsocks (SOCKS5 with username and password), dante (SOCKS5 without
// authentication) and stunnel4 in front of tinyproxy as an HTTPS proxy. curl is the control that each proxy works.
#include <gtest/gtest.h>

#include "rendezvous_fixture.hpp"
#include "servers.hpp"
#include "service/transport/proxy.hpp"
#include "velmora/log/capture.hpp"

namespace service::transport {
namespace {

using testing::FakeRendezvous;
using testing::Server;
using velmora::log::Level;
using velmora::testing::run_coro;

// The whole exchange through the proxy: connect, key exchange, sealed requests, end of stream.
void proxied_session(const config::Socks5Server& settings, const std::string& target, FakeRendezvous& server) {
  asio::io_context io;
  auto framed = run_coro(io, connect_through_proxy(settings, target, std::nullopt, 5000));
  ASSERT_TRUE(framed) << framed.error().message() << "\n" << server.errors();
  EXPECT_TRUE(framed->local_address().address().is_loopback());
  EXPECT_EQ(framed->send_timeout_ms(), 0u);
  EXPECT_FALSE(framed->cipher());
  Stream stream(std::move(*framed));
  auto handshake = run_coro(io, testing::client_handshake(stream, server.key()));
  ASSERT_TRUE(handshake) << handshake.error().message << server.errors();
  testing::exchange_sealed_requests(io, stream, server);
}

size_t warnings(const velmora::log::ScopedLogCapture& logs) {
  size_t n = 0;
  for (const auto& record : logs.records()) n += record.level == Level::Warn;
  return n;
}

std::string connect_error(const config::Socks5Server& settings, const std::string& target) {
  asio::io_context io;
  auto framed = run_coro(io, connect_through_proxy(settings, target, std::nullopt, 5000));
  return framed ? std::string("connected") : framed.error().message();
}

class ProxyInterop : public ::testing::Test {
 protected:
  std::string target_of(const FakeRendezvous& server) const { return "127.0.0.1:" + std::to_string(server.port()); }

  // tinyproxy allowing CONNECT to any port on loopback, with basic authentication when a user is given.
  std::unique_ptr<Server> tinyproxy(uint16_t port, const std::string& user = {}, const std::string& password = {}) {
    testing::require_program("/usr/bin/tinyproxy", "tinyproxy");
    const auto conf = dir_ / ("tinyproxy-" + std::to_string(port) + ".conf");
    std::string text = "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 20\nMaxClients 8\nAllow 127.0.0.1\nLogLevel Info\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    velmora::testing::write_file(conf, text);
    return std::make_unique<Server>(dir_, "tinyproxy", std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                                    port);
  }

  velmora::testing::TempDir dir_{"proxy-interop"};
};

TEST_F(ProxyInterop, TinyproxyWithBasicAuthentication) {
  const uint16_t port = testing::free_port();
  auto proxy = tinyproxy(port, "aladdin", "sesame-42");
  const std::string at = "@127.0.0.1:" + std::to_string(port);
  struct Case {
    config::Socks5Server settings;
    std::string error;  // empty: the session goes through
  };
  const Case cases[] = {
      {{"http://aladdin:sesame-42" + at, "", ""}, ""},
      // Percent-encoded user information is what the user typed: "%2D" is "-", "%61" an "a".
      {{"http://al%61ddin:sesame%2D42" + at, "", ""}, ""},
      {{"http://127.0.0.1:" + std::to_string(port), "aladdin", "sesame-42"}, ""},
      // The configured pair replaces the URL's when both are set; a user name alone does not.
      {{"http://aladdin:wrong" + at, "aladdin", "sesame-42"}, ""},
      {{"http://aladdin:wrong" + at, "aladdin", ""}, "The HTTP code is not equal 200: 401"},
      // Debian's tinyproxy answers wrong credentials with 401, and missing ones with 407.
      {{"http://aladdin:wrong" + at, "", ""}, "The HTTP code is not equal 200: 401"},
      {{"http://127.0.0.1:" + std::to_string(port), "", ""}, "The HTTP code is not equal 200: 407"},
  };
  for (const Case& c : cases) {
    velmora::log::ScopedLogCapture logs;
    if (c.error.empty()) {
      FakeRendezvous server(dir_, 1);
      proxied_session(c.settings, target_of(server), server);
    } else {
      FakeRendezvous server(dir_, 1);
      EXPECT_EQ(connect_error(c.settings, target_of(server)), c.error) << c.settings.proxy;
    }
    // Nothing of the credentials is ever logged.
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("sesame"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("wrong"), std::string::npos) << record.message;
    }
  }
  // curl, the control: the same proxy and credentials reach a plain HTTP server on loopback.
  const uint16_t http_port = testing::free_port();
  velmora::testing::write_file(dir_ / "www" / "index.html", "served\n");
  Server http(dir_, "http.server",
              {velmora::testing::debian_python(), "-m", "http.server", "--bind", "127.0.0.1", "--directory",
               (dir_ / "www").string(), std::to_string(http_port)},
              http_port);
  auto curl = velmora::testing::run_process({"curl", "-sS", "--max-time", "10", "--proxytunnel", "--proxy",
                                             "http://127.0.0.1:" + std::to_string(port), "--proxy-user",
                                             "aladdin:sesame-42", "http://127.0.0.1:" + std::to_string(http_port) + "/"});
  EXPECT_EQ(curl.out, "served\n") << curl.err;
}

TEST_F(ProxyInterop, MicrosocksWithUsernameAndPassword) {
  testing::require_program("/usr/bin/microsocks", "microsocks");
  const uint16_t port = testing::free_port();
  // A password that needs escaping in a URL.
  Server proxy(dir_, "microsocks",
               {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "velmora", "-P",
                "p@ss:w rd"},
               port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  struct Case {
    config::Socks5Server settings;
    std::string error;
  };
  const Case cases[] = {
      {{"socks5://velmora:p%40ss:w%20rd@" + address, "", ""}, ""},
      {{address, "velmora", "p@ss:w rd"}, ""},
      {{"socks5://velmora:p@ss@" + address, "", ""}, "IO Error: SOCKS5 username/password authentication failed"},
      {{address, "velmora", "wrong"}, "IO Error: SOCKS5 username/password authentication failed"},
      {{address, "", ""}, "IO Error: the SOCKS5 proxy accepts none of the offered authentication methods"},
  };
  for (const Case& c : cases) {
    FakeRendezvous server(dir_, 0);
    if (c.error.empty()) {
      proxied_session(c.settings, target_of(server), server);
    } else {
      EXPECT_EQ(connect_error(c.settings, target_of(server)), c.error) << c.settings.proxy;
    }
  }
  const uint16_t http_port = testing::free_port();
  velmora::testing::write_file(dir_ / "www" / "index.html", "served\n");
  Server http(dir_, "http.server",
              {velmora::testing::debian_python(), "-m", "http.server", "--bind", "127.0.0.1", "--directory",
               (dir_ / "www").string(), std::to_string(http_port)},
              http_port);
  auto curl = velmora::testing::run_process({"curl", "-sS", "--max-time", "10", "--socks5", address, "--proxy-user",
                                             "velmora:p@ss:w rd", "http://127.0.0.1:" + std::to_string(http_port) + "/"});
  EXPECT_EQ(curl.out, "served\n") << curl.err;
}

TEST_F(ProxyInterop, DanteWithoutAuthenticationToIpv4Ipv6AndNames) {
  testing::require_program("/usr/sbin/danted", "dante-server");
  const uint16_t port = testing::free_port();
  const auto conf = dir_ / "danted.conf";
  velmora::testing::write_file(conf, "logoutput: stderr\n"
                                     "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                                     "external: lo\n"
                                     "socksmethod: none\nclientmethod: none\n"
                                     "user.privileged: root\nuser.unprivileged: nobody\n"
                                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n"
                                     "socks pass { from: 127.0.0.0/8 to: ::/0 command: connect }\n");
  Server proxy(dir_, "danted", {"/usr/sbin/danted", "-f", conf.string(), "-p", (dir_ / "danted.pid").string(), "-N", "1"},
               port);
  const config::Socks5Server settings{"socks5://127.0.0.1:" + std::to_string(port), "", ""};
  {
    FakeRendezvous server(dir_, 1);
    proxied_session(settings, "127.0.0.1:" + std::to_string(server.port()), server);
  }
  {
    FakeRendezvous server(dir_, 1, {"--host", "::1"});
    proxied_session(settings, "[::1]:" + std::to_string(server.port()), server);
  }
  {
    FakeRendezvous server(dir_, 0);
    proxied_session(settings, "localhost:" + std::to_string(server.port()), server);
  }
  // A port where nothing listens: the proxy's refusal comes back as its reply code.
  EXPECT_EQ(connect_error(settings, "127.0.0.1:" + std::to_string(testing::free_port())),
            "IO Error: connection refused")
      << proxy.log();
}

// The number of descriptors this process holds.
size_t open_descriptors() {
  std::error_code ec;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                                           std::filesystem::directory_iterator()));
}

// SOCKS5 proxies (oracles/socks5_peer.py, on Python's socket module) that break off or answer wrongly at each step
// of the handshake: each ends the connect with its own text, the proxy's connection is closed every time, and the
// bytes a proxy sends right behind its reply are the stream's first frame.
TEST_F(ProxyInterop, Socks5ProxiesThatBreakOffOrAnswerWrongly) {
  const std::string peer = (velmora::testing::component_dir() / "tests/oracles/socks5_peer.py").string();
  struct Case {
    const char* scenario;
    bool credentials;
    std::string message;
  };
  const Case cases[] = {
      {"close", false, "IO Error: unexpected end of the SOCKS5 reply"},
      {"half-choice", false, "IO Error: unexpected end of the SOCKS5 reply"},
      {"unoffered", false, "IO Error: the SOCKS5 proxy chose an authentication method that was not offered"},
      {"no-method", true, "IO Error: the SOCKS5 proxy accepts none of the offered authentication methods"},
      {"auth-cut", true, "IO Error: unexpected end of the SOCKS5 reply"},
      {"auth-refused", true, "IO Error: SOCKS5 username/password authentication failed"},
      {"reply-cut", false, "IO Error: unexpected end of the SOCKS5 reply"},
      {"refused", false, "IO Error: connection refused"},
      {"bad-address", false, "IO Error: invalid address type in the SOCKS5 reply"},
  };
  const size_t before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const uint16_t port = testing::free_port();
    Server proxy(dir_, std::string("socks5-") + c.scenario,
                 {velmora::testing::debian_python(), peer, std::to_string(port), c.scenario}, port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const config::Socks5Server settings = c.credentials ? config::Socks5Server{"socks5://user:pw@" + address, "", ""}
                                                        : config::Socks5Server{"socks5://" + address, "", ""};
    EXPECT_EQ(connect_error(settings, "127.0.0.1:21116"), c.message) << proxy.log();
  }
  EXPECT_EQ(open_descriptors(), before) << "a failed connect kept its socket";

  const uint16_t port = testing::free_port();
  Server proxy(dir_, "socks5-name-then-data",
               {velmora::testing::debian_python(), peer, std::to_string(port), "name-then-data", "0c616263"}, port);
  asio::io_context io;
  auto framed = run_coro(io, connect_through_proxy({"socks5://127.0.0.1:" + std::to_string(port), "", ""},
                                                   "rendezvous.example:21116", std::nullopt, 5000));
  ASSERT_TRUE(framed) << framed.error().message() << proxy.log();
  auto frame = run_coro(io, framed->next_frame());
  ASSERT_TRUE(frame && frame->has_value()) << proxy.log();
  EXPECT_EQ(**frame, (velmora::Bytes{'a', 'b', 'c'}));
  EXPECT_NE(proxy.log().find("CONNECT 5 1 rendezvous.example 21116"), std::string::npos) << proxy.log();
}

// An HTTPS proxy that cannot be reached ends the connect with the connect's own error, as the other kinds of proxy
// do: the TLS ladder runs only once the proxy has answered, so no fallback is tried or logged (each one would wait
// out the timeout again on a silent proxy) and nothing is recorded.
TEST_F(ProxyInterop, UnreachableHttpsProxyFailsAtOnceWithoutTheTlsLadder) {
  for (const bool option_on : {true, false}) {
    SCOPED_TRACE(option_on ? "option on" : "option off");
    testing::InsecureTlsFallback option(option_on);
    const std::string proxy = "127.0.0.1:" + std::to_string(testing::free_port());
    velmora::log::ScopedLogCapture logs;
    EXPECT_EQ(connect_error({"https://" + proxy, "", ""}, "127.0.0.1:21116"),
              "IO Error: Connection refused (os error 111)");
    EXPECT_EQ(logs.count_prefix("HTTPS proxy"), 0u);
    EXPECT_EQ(warnings(logs), 0u);
    EXPECT_EQ(common::tls_cache_get_type("https://" + proxy), std::nullopt);
  }
}

// stunnel4 with the given certificate in front of tinyproxy: an HTTPS proxy at "https://localhost:<port>".
class HttpsProxyInterop : public ProxyInterop {
 protected:
  void start(const std::string& certificate) {
    testing::require_program("/usr/bin/stunnel4", "stunnel4");
    const uint16_t inner = testing::free_port();
    tinyproxy_ = tinyproxy(inner, "aladdin", "sesame-42");
    port_ = testing::free_port();
    const auto conf = dir_ / "stunnel.conf";
    velmora::testing::write_file(conf, "foreground = yes\npid =\ndebug = 4\n[https-proxy]\naccept = 127.0.0.1:" +
                                           std::to_string(port_) + "\nconnect = 127.0.0.1:" + std::to_string(inner) +
                                           "\ncert = " + certs_.pem(certificate) + "\nkey = " + certs_.key(certificate) +
                                           "\n");
    stunnel_ = std::make_unique<Server>(dir_, "stunnel", std::vector<std::string>{"/usr/bin/stunnel4", conf.string()},
                                        port_);
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  config::Socks5Server settings() const { return {"https://aladdin:sesame-42@localhost:" + std::to_string(port_), "", ""}; }

  // What the cache holds for the proxy, the certificate choice read with the option on.
  std::pair<std::optional<TlsType>, std::optional<bool>> cached() const {
    const bool had = config::override_settings().contains("allow-insecure-tls-fallback");
    config::override_settings().set("allow-insecure-tls-fallback", "Y");
    std::pair<std::optional<TlsType>, std::optional<bool>> entry{common::tls_cache_get_type(url()),
                                                                 common::tls_cache_get_accept_invalid(url())};
    if (!had) {
      std::unique_lock lock(config::override_settings().mutex);
      config::override_settings().values.erase("allow-insecure-tls-fallback");
    }
    return entry;
  }

  testing::Certificates certs_{dir_};
  testing::ScopedEnv roots_{"SSL_CERT_FILE", certs_.pem("ca")};
  std::unique_ptr<Server> tinyproxy_, stunnel_;
  uint16_t port_ = 0;
};

TEST_F(HttpsProxyInterop, CaSignedProxyIsReachedVerifiedAtOnce) {
  start("good");
  testing::InsecureTlsFallback option(false);
  velmora::log::ScopedLogCapture logs;
  FakeRendezvous server(dir_, 1);
  proxied_session(settings(), target_of(server), server);
  EXPECT_EQ(cached(), std::make_pair(std::optional(TlsType::BuiltinTls), std::optional(false)));
  for (const auto& record : logs.records()) EXPECT_GT(record.level, Level::Info) << record.message;
}

TEST_F(HttpsProxyInterop, SelfSignedProxyWithTheOptionOnTakesTheSecondRungAndKeepsIt) {
  start("self-signed");
  testing::InsecureTlsFallback option(true);
  {
    velmora::log::ScopedLogCapture logs;
    FakeRendezvous server(dir_, 1);
    proxied_session(settings(), target_of(server), server);
    EXPECT_EQ(logs.count_prefix("HTTPS proxy localhost: built-in TLS failed ("), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, "falling back to built-in TLS accepting invalid certificates"));
    EXPECT_TRUE(logs.contains(Level::Warn, "TLS connection to localhost with built-in TLS does not verify"));
  }
  EXPECT_EQ(cached(), std::make_pair(std::optional(TlsType::BuiltinTls), std::optional(true)));
  // The recorded choice is used first: one attempt, no fallback, and the unverified connection is still named.
  velmora::log::ScopedLogCapture logs;
  FakeRendezvous server(dir_, 0);
  proxied_session(settings(), target_of(server), server);
  EXPECT_EQ(logs.count_prefix("HTTPS proxy"), 0u);
  EXPECT_TRUE(logs.contains(Level::Warn, "TLS connection to localhost with built-in TLS does not verify"));
}

TEST_F(HttpsProxyInterop, SelfSignedProxyWithTheOptionOffFailsOnBothBackendsAndRecordsNothing) {
  start("self-signed");
  testing::InsecureTlsFallback option(false);
  velmora::log::ScopedLogCapture logs;
  FakeRendezvous server(dir_, 1);
  const std::string error = connect_error(settings(), target_of(server));
  EXPECT_TRUE(error.starts_with("The native tls error: ")) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  EXPECT_TRUE(logs.contains(Level::Warn, "falling back to native TLS"));
  EXPECT_FALSE(logs.contains("accepting invalid certificates"));
  EXPECT_EQ(cached(), std::make_pair(std::optional<TlsType>(), std::optional<bool>()));
}

TEST_F(HttpsProxyInterop, CachedChoicesAreUsedAloneNativeIncluded) {
  start("self-signed");
  testing::InsecureTlsFallback option(true);
  {
    // A recorded native choice that accepts: the native backend, one attempt.
    common::tls_cache_upsert(url(), TlsType::NativeTls, true);
    velmora::log::ScopedLogCapture logs;
    FakeRendezvous server(dir_, 1);
    proxied_session(settings(), target_of(server), server);
    EXPECT_EQ(logs.count_prefix("HTTPS proxy"), 0u);
    EXPECT_TRUE(logs.contains(Level::Warn, "TLS connection to localhost with native TLS does not verify"));
    EXPECT_EQ(cached(), std::make_pair(std::optional(TlsType::NativeTls), std::optional(true)));
  }
  {
    // A recorded native choice that verifies: it fails, and nothing else is tried.
    common::tls_cache_upsert(url(), TlsType::NativeTls, false);
    velmora::log::ScopedLogCapture logs;
    FakeRendezvous server(dir_, 1);
    EXPECT_TRUE(connect_error(settings(), target_of(server)).starts_with("The native tls error: "));
    EXPECT_EQ(logs.count_prefix("HTTPS proxy"), 0u);
  }
  {
    // A recorded built-in choice that verifies: one attempt, its failure logged as an error.
    common::tls_cache_upsert(url(), TlsType::BuiltinTls, false);
    velmora::log::ScopedLogCapture logs;
    FakeRendezvous server(dir_, 1);
    EXPECT_NE(connect_error(settings(), target_of(server)).find("certificate verify failed"), std::string::npos);
    EXPECT_EQ(warnings(logs), 0u);
    EXPECT_EQ(logs.count_prefix("HTTPS proxy localhost: built-in TLS failed: "), 1u);
  }
}

}  // namespace
}  // namespace service::transport
