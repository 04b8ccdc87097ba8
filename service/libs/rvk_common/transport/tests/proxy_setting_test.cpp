// The proxy setting as the service reads it, the CONNECT targets it accepts, and the texts of its errors.
#include <gtest/gtest.h>

#include <sstream>

#include "service/transport/proxy.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::transport {
namespace {

using Kind = config::Proxy::Kind;

// Host names resolve only as these tests say; nothing reaches the network.
velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError> fake_resolver(const std::string& host, uint16_t port) {
  if (host == "proxy.test") return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.9"), port)};
  if (host == "empty.test") return std::vector<asio::ip::tcp::endpoint>{};
  return velmora::err(io_error(IoErrorKind::Other, "failed to lookup address information: Name or service not known"));
}

TEST(ProxySetting, ReadsEndpointsAsTheSettingGivesThem) {
  struct Case {
    std::string setting;
    Kind kind;
    std::string host;     // http, https: the address text
    std::string socket;   // socks5
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", Kind::Socks5, "", "127.0.0.1", 1080},
      {"socks5://192.0.2.7:9050", Kind::Socks5, "", "192.0.2.7", 9050},
      {"socks5://10.0.0.1", Kind::Socks5, "", "10.0.0.1", 1080},
      {"socks5://[2001:db8::1]:1081", Kind::Socks5, "", "2001:db8::1", 1081},
      {"socks5://proxy.test:7000", Kind::Socks5, "", "192.0.2.9", 7000},
      {"http://192.0.2.7:3128", Kind::Http, "192.0.2.7:3128", "", 0},
      {"http://Proxy.Example:80/ignored", Kind::Http, "proxy.example", "", 0},  // the default port is not kept
      {"https://proxy.example", Kind::Https, "proxy.example", "", 0},
      {"https://[2001:db8::2]:8443", Kind::Https, "[2001:db8::2]:8443", "", 0},
  };
  for (const Case& c : cases) {
    auto proxy = Proxy::parse_url(c.setting, 3000, fake_resolver);
    ASSERT_TRUE(proxy) << c.setting << ": " << proxy.error().message();
    EXPECT_EQ(proxy->endpoint.kind, c.kind) << c.setting;
    EXPECT_EQ(proxy->endpoint.host, c.host) << c.setting;
    EXPECT_EQ(proxy->endpoint.socket_address, c.socket) << c.setting;
    EXPECT_EQ(proxy->endpoint.socket_port, c.port) << c.setting;
    EXPECT_EQ(proxy->timeout_ms, 3000u);
    EXPECT_FALSE(proxy->endpoint.credentials) << c.setting;
  }
}

TEST(ProxySetting, RefusedSettingsAndTheirTexts) {
  struct Case {
    std::string setting, message, debug;
  };
  const Case cases[] = {
      {"proxyhost:1080", "The url is error: proxyhost:1080", "UrlBadScheme(\"proxyhost:1080\")"},
      {"ftp://192.0.2.7:21", "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {"socks5://empty.test:1080", "The url parse error: empty host", "UrlParseScheme(\"empty host\")"},
      // No URL as given, so it is read again behind "socks5://": its host is then "http", which does not resolve.
      {"http://192.0.2.7:99999", "IO Error: failed to lookup address information: Name or service not known",
       "IoError(Custom { kind: Other, error: \"failed to lookup address information: Name or service not known\" })"},
      {"http://192.0.2.7:0", "The url parse error: invalid port number", "UrlParseScheme(\"invalid port number\")"},
      {"socks5://nowhere.test:1080", "IO Error: failed to lookup address information: Name or service not known",
       "IoError(Custom { kind: Other, error: \"failed to lookup address information: Name or service not known\" })"},
      // A text that is no URL even with the SOCKS5 scheme in front.
      {"[::1", "The url parse error: invalid IPv6 address", "UrlParseScheme(\"invalid IPv6 address\")"},
      // What stands before an "@" of a hostless setting may be user information and is not shown.
      {"socks5:user:secret@192.0.2.7", "The url is error: socks5:192.0.2.7", "UrlBadScheme(\"socks5:192.0.2.7\")"},
  };
  for (const Case& c : cases) {
    auto proxy = Proxy::parse_url(c.setting, 3000, fake_resolver);
    ASSERT_FALSE(proxy) << c.setting;
    EXPECT_EQ(proxy.error().message(), c.message) << c.setting;
    EXPECT_EQ(proxy.error().debug(), c.debug) << c.setting;
  }
}

TEST(ProxySetting, CredentialsComeDecodedAndNeverShow) {
  struct Case {
    std::string setting;
    std::optional<std::pair<std::string, std::string>> credentials;
  };
  const Case cases[] = {
      {"http://user:pw@192.0.2.7:3128", std::pair<std::string, std::string>{"user", "pw"}},
      {"http://user@192.0.2.7:3128", std::nullopt},  // a user name alone sets nothing
      {"http://:pw@192.0.2.7:3128", std::pair<std::string, std::string>{"", "pw"}},
      {"socks5://us%20er:p%40ss%3Aword@192.0.2.7", std::pair<std::string, std::string>{"us er", "p@ss:word"}},
      {"http://a:b%zz%4@192.0.2.7", std::pair<std::string, std::string>{"a", "b%zz%4"}},  // no escape: kept
      {"https://j%C3%BCrgen:%E2%82%AC@proxy.example", std::pair<std::string, std::string>{"j\xc3\xbcrgen", "\xe2\x82\xac"}},
  };
  for (const Case& c : cases) {
    auto proxy = Proxy::parse_url(c.setting, 1000, fake_resolver);
    ASSERT_TRUE(proxy) << c.setting;
    if (!c.credentials) {
      EXPECT_FALSE(proxy->endpoint.credentials) << c.setting;
      continue;
    }
    ASSERT_TRUE(proxy->endpoint.credentials) << c.setting;
    EXPECT_EQ(proxy->endpoint.credentials->username, c.credentials->first) << c.setting;
    EXPECT_EQ(proxy->endpoint.credentials->password, c.credentials->second) << c.setting;
    const std::string debug = proxy->debug();
    EXPECT_EQ(debug.find(c.credentials->second.empty() ? "\x01" : c.credentials->second), std::string::npos) << debug;
    EXPECT_NE(debug.find("credentials: Some(<hidden>)"), std::string::npos) << debug;
  }
  auto http = Proxy::parse_url("http://user:pw@192.0.2.7:3128", 3000, fake_resolver);
  EXPECT_EQ(http->debug(), "Proxy { endpoint: Http(\"192.0.2.7:3128\"), credentials: Some(<hidden>), timeout: 3000 }");
  auto socks = Proxy::parse_url("socks5://[2001:db8::1]", 5, fake_resolver);
  EXPECT_EQ(socks->debug(), "Proxy { endpoint: Socks5([2001:db8::1]:1080), credentials: None, timeout: 5 }");
}

// Where each kind of proxy is reached: an HTTP proxy without a port on 80, an HTTPS one on 443, a port as given,
// a SOCKS5 proxy at the address stored when the setting was read.
TEST(ProxySetting, ResolvedAddressesAndDefaultPorts) {
  const std::pair<std::string, std::string> cases[] = {{"http://127.0.0.1", "127.0.0.1:80"},
                                                       {"https://127.0.0.1", "127.0.0.1:443"},
                                                       {"http://127.0.0.1:8080", "127.0.0.1:8080"},
                                                       {"https://[::1]", "[::1]:443"},
                                                       {"https://[::1]:8443", "[::1]:8443"},
                                                       {"127.0.0.1:1080", "127.0.0.1:1080"},
                                                       {"socks5://proxy.test", "192.0.2.9:1080"}};
  for (const auto& [setting, address] : cases) {
    auto proxy = Proxy::parse_url(setting, 1000, fake_resolver);
    ASSERT_TRUE(proxy) << setting;
    asio::io_context io;
    auto resolved = velmora::testing::run_coro(io, proxy->resolve_target());
    ASSERT_TRUE(resolved) << setting << ": " << resolved.error().message();
    std::ostringstream text;
    text << *resolved;
    EXPECT_EQ(text.str(), address) << setting;
  }
}

TEST(ProxySetting, HostTextIsTheTlsServerName) {
  const std::pair<std::string, std::string> cases[] = {{"https://proxy.example:8443", "proxy.example"},
                                                       {"https://proxy.example", "proxy.example"},
                                                       {"https://[2001:db8::2]:8443", "2001:db8::2"},
                                                       {"socks5://192.0.2.7:1", "192.0.2.7"}};
  for (const auto& [setting, host] : cases) {
    auto proxy = Proxy::parse_url(setting, 1000, fake_resolver);
    ASSERT_TRUE(proxy) << setting;
    EXPECT_EQ(proxy->host_text(), host) << setting;
  }
}

TEST(ProxyTarget, HostsAndPortsOfTheConnectRequest) {
  struct Case {
    std::string target, connect_host;
    uint16_t port;
    bool ip;
  };
  const Case cases[] = {{"rendezvous.example:21116", "rendezvous.example", 21116, false},
                        {"192.0.2.1:21116", "192.0.2.1", 21116, true},
                        {"[2001:db8::1]:21116", "[2001:db8::1]", 21116, true},
                        {"2001:db8::1:21116", "[2001:db8::1]", 21116, true}};
  for (const Case& c : cases) {
    auto target = parse_proxy_target(c.target);
    ASSERT_TRUE(target) << c.target << ": " << target.error().message();
    EXPECT_EQ(connect_host_text(*target), c.connect_host) << c.target;
    EXPECT_EQ(target->port, c.port) << c.target;
    EXPECT_EQ(std::holds_alternative<asio::ip::address>(target->host), c.ip) << c.target;
  }
  // The request of the IPv6 target writes it in brackets in both places.
  config::Proxy http{Kind::Http, "192.0.2.7:3128", "", 0, std::nullopt};
  EXPECT_EQ(config::build_http_connect_request(http, connect_host_text(*parse_proxy_target("[2001:db8::1]:21116")),
                                               21116),
            "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n\r\n");
}

TEST(ProxyTarget, RefusedTargets) {
  struct Case {
    std::string target, message;
  };
  const Case cases[] = {
      {"evil.example\r\nX-Injected: 1:21116", "Target parse error: control character or space in \"evil.example\\r\\nX-Injected: 1:21116\""},
      {"evil.example\n:21116", "Target parse error: control character or space in \"evil.example\\n:21116\""},
      {"a b:21116", "Target parse error: control character or space in \"a b:21116\""},
      {"tab\t:21116", "Target parse error: control character or space in \"tab\\t:21116\""},
      {"del\x7f:21116", "Target parse error: control character or space in \"del\\u{7f}:21116\""},
      {"host:99999", "Target parse error: host:99999"},
      {"host:0", "Target parse error: host:0"},
      {"host", "Target parse error: host"},
      {":21116", "Target parse error: :21116"},
      {"[bad]:21116", "Target parse error: [bad]:21116"},
  };
  for (const Case& c : cases) {
    auto target = parse_proxy_target(c.target);
    ASSERT_FALSE(target) << c.target;
    EXPECT_EQ(target.error().kind, ProxyErrorKind::TargetParseError) << c.target;
    EXPECT_EQ(target.error().message(), c.message) << c.target;
  }
}

TEST(ProxyError, DisplayAndDebugForms) {
  struct Case {
    ProxyError error;
    std::string message, debug;
  };
  const Case cases[] = {
      {ProxyError::with_number(ProxyErrorKind::HttpCode200, 407), "The HTTP code is not equal 200: 407",
       "HttpCode200(407)"},
      {ProxyError::unit(ProxyErrorKind::EndOfFile), "The end of file is reached", "EndOfFile"},
      {ProxyError::unit(ProxyErrorKind::NoHttpCode), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyError::with_number(ProxyErrorKind::MaximumResponseHeaderLengthExceeded, 4097),
       "The maximum response header length is exceeded: 4097", "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyError::http_parse(HttpHeadError::TooManyHeaders), "HTTP parse error: too many headers",
       "HttpParseError(\"too many headers\")"},
      {ProxyError::with_text(ProxyErrorKind::AddressResolutionFailed, "proxy.example"),
       "The proxy address resolution failed: proxy.example", "AddressResolutionFailed(\"proxy.example\")"},
      {ProxyError::with_text(ProxyErrorKind::NativeTlsError, "handshake failed"),
       "The native tls error: handshake failed", "NativeTlsError(\"handshake failed\")"},
      {ProxyError::io_error(deadline_elapsed()), "IO Error: deadline has elapsed",
       "IoError(Custom { kind: TimedOut, error: \"deadline has elapsed\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace service::transport
