// The parts of the HTTP connector that read the answer: query URLs of a redirect target, body lines; and the info
// under which the HTTP and DNS connectors show the tunnel they found.
#include <gtest/gtest.h>

#include "tarnwick/connector/http_connector.hpp"
#include "tarnwick/connector/info_override_tunnel.hpp"

#include "connector_test_support.hpp"

namespace tarnwick::connector {
namespace {

using testing::texts;

TEST(HttpParsing, QueryUrls) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"https://203.0.113.1/peers?a=tcp%3A%2F%2F203.0.113.7%3A11010&b=udp://203.0.113.8:11010",
       {"tcp://203.0.113.7:11010", "udp://203.0.113.8:11010"}},
      {"http://h/?x=not+a+url&=tcp://1.2.3.4:1&&y", {"tcp://1.2.3.4:1"}},
      {"http://h/?u=txt%3A%2F%2Fpeers.test", {"txt://peers.test"}},
      {"http://h/", {}},
      {"http://h/?", {}},
  };
  for (const auto& [target, urls] : cases) {
    EXPECT_EQ(texts(query_urls(tunnel::Url::parse(target).value())), urls) << target;
  }
}

TEST(HttpParsing, BodyLinesTrimmedEmptyDropped) {
  EXPECT_EQ(body_lines("\n  tcp://10.0.0.1:11010 \t\r\n\nnot a url\n"),
            (std::vector<std::string>{"tcp://10.0.0.1:11010", "not a url"}));
  EXPECT_EQ(body_lines(""), std::vector<std::string>{});
  EXPECT_EQ(body_lines("\r\n \u3000\n"), std::vector<std::string>{});
  EXPECT_EQ(body_lines("\u00a0udp://h:1\u2003"), std::vector<std::string>{"udp://h:1"});
}

TEST(HttpParsing, HeaderNamesIgnoreCase) {
  HttpResponse r;
  r.headers = {{"content-type", "text/plain"}, {"LOCATION", "tcp://h:1"}};
  EXPECT_EQ(r.header("Location"), "tcp://h:1");
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
}

// The info a tunnel found through an http(s), txt or srv URL is shown under: the scheme and a hyphen before the
// inner type, the inner local address, the configured URL as remote, the inner resolved address or else its remote.
TEST(InfoOverrideTunnel, FoundTunnelsShowTheConfiguredUrl) {
  struct Case {
    std::string scheme, remote;
    std::optional<tunnel::TunnelInfo> inner;
    std::string type;
    std::optional<std::string> local, resolved;
  };
  const std::vector<Case> cases = {
      {"https", "https://peers.test/p",
       tunnel::make_tunnel_info("tcp", "tcp://10.0.0.9:40000", "tcp://203.0.113.7:11010", "tcp://203.0.113.7:11010?x"),
       "https-tcp", "tcp://10.0.0.9:40000", "tcp://203.0.113.7:11010?x"},
      {"http", "http://peers.test/p",
       tunnel::make_tunnel_info("udp", "udp://10.0.0.9:40000", "udp://203.0.113.8:11010", std::nullopt),
       "http-udp", "udp://10.0.0.9:40000", "udp://203.0.113.8:11010"},
      {"txt", "txt://peers.test", tunnel::make_tunnel_info("https-tcp", std::nullopt, "https://w.test/", std::nullopt),
       "txt-https-tcp", std::nullopt, "https://w.test/"},
      // An inner tunnel without any info: the scheme and hyphen alone, only the remote address.
      {"http", "http://peers.test/p", std::nullopt, "http-", std::nullopt, std::nullopt},
      {"srv", "srv://peers.test", std::nullopt, "srv-", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto info = override_info(c.scheme, tunnel::Url::parse(c.remote).value(), c.inner);
    EXPECT_EQ(tunnel::tunnel_type(info), c.type);
    EXPECT_EQ(tunnel::local_addr(info), c.local);
    EXPECT_EQ(tunnel::remote_addr(info), c.remote);
    EXPECT_EQ(tunnel::resolved_remote_addr(info), c.resolved);
  }
}

}  // namespace
}  // namespace tarnwick::connector
