// Scheme kinds, the default port and the resolution of URLs that need no name server.
#include "tarnwick/tunnel/resolve.hpp"

#include <gtest/gtest.h>

#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::testing::run_coro;

Url url(const std::string& text) { return Url::parse(text).value(); }

TEST(ResolveTest, SchemeKindsAndDefaultPorts) {
  struct Case {
    std::string text;
    std::optional<std::string_view> kind;  // debug name; none: refused
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"TCP://h:1", "Ip(Tcp)", 1},       {"udp://h", "Ip(Udp)", 11010}, {"tcp://h:0", "Ip(Tcp)", 0},
      {"unix:///tmp/s", "Unix", std::nullopt}, {"http://h:80", "Http", std::nullopt}, {"https://h", "Https", std::nullopt},
      {"ring://h", "Ring", std::nullopt}, {"txt://h", "Txt", std::nullopt}, {"srv://h", "Srv", std::nullopt},
      {"ws://h:1", std::nullopt, 1},     {"wss://h", std::nullopt, std::nullopt}, {"wg://h", std::nullopt, std::nullopt},
      {"quic://h", std::nullopt, std::nullopt}, {"faketcp://h", std::nullopt, std::nullopt},
      {"tcps://h", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = url(c.text);
    auto kind = parse_url_scheme(u);
    if (c.kind) {
      ASSERT_TRUE(kind);
      EXPECT_EQ(debug_name(*kind), *c.kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().message(), "Invalid Url: " + u.to_string());
    }
    EXPECT_EQ(url_port_or_default(u), c.port);
  }
}

TEST(ResolveTest, LiteralsNeedNoLookup) {
  velmora::log::ScopedLogCapture capture;
  // A dotted IPv4 host of a non-special URL is a name; its host:port text is itself a socket address.
  auto v6_wanted = run_coro(pick_url_socket_addr(url("tcp://1.2.3.4:11010"), IpVersion::V6));
  ASSERT_FALSE(v6_wanted);
  EXPECT_EQ(v6_wanted.error().message(), "no dns record found");
  EXPECT_EQ(capture.count("system dns lookup done"), 1u);
  auto v4 = run_coro(pick_url_socket_addr(url("tcp://1.2.3.4:11010"), IpVersion::V4));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "1.2.3.4");
  EXPECT_EQ(v4->port(), 11010);
  capture.clear();
  auto v6 = run_coro(pick_url_socket_addr(url("udp://[2001:db8::1]"), IpVersion::Both));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "2001:db8::1");
  EXPECT_EQ(v6->port(), 11010);
  EXPECT_EQ(capture.count("system dns lookup done"), 0u);
  EXPECT_EQ(capture.count("convert url to socket addrs"), 1u);
}

TEST(ResolveTest, UrlsThatCannotResolve) {
  auto ring = run_coro(pick_url_socket_addr(url("ring://name"), IpVersion::Both));
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().message(),
            "invalid addr: failed to resolve socket addr, url: ring://name, error: Invalid Url: ring://name");
  auto no_port = run_coro(resolve_url_socket_addrs(url("ws://[::1]")));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "Invalid Url: ws://[::1]/");
  // An unknown scheme still resolves when it carries a port.
  auto ws = run_coro(resolve_url_socket_addrs(url("ws://[::1]:9")));
  ASSERT_TRUE(ws);
  EXPECT_EQ(debug_string(*ws), "[[::1]:9]");
  auto no_host = run_coro(resolve_url_socket_addrs(url("tcp:1")));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "Invalid Url: tcp:1");
}

}  // namespace
}  // namespace tarnwick::tunnel
