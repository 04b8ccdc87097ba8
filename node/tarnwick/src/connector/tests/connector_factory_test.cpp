// The factory on URLs that need no name server: kinds, refusals, host normalisation, found-URL rules.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/connector_factory.hpp"

#include <gtest/gtest.h>

#include "connector_test_support.hpp"
#include "tarnwick/connector/dns_connector.hpp"
#include "tarnwick/connector/http_connector.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/unix.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::connector {
namespace {

using velmora::testing::run_coro;

CommonResult<ConnectorPtr> make(const std::string& url, IpVersion version = IpVersion::Both, UrlOrigin origin = {}) {
  auto ctx = testing::make_ctx();
  return run_coro(create_connector_by_url(url, ctx, version, origin));
}

TEST(ConnectorFactory, KindsByScheme) {
  auto tcp = make("tcp://192.0.2.7");
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_NE(dynamic_cast<tunnel::TcpTunnelConnector*>(tcp->get()), nullptr);
  EXPECT_EQ((*tcp)->remote_url().to_string(), "tcp://192.0.2.7");
  EXPECT_NE(dynamic_cast<tunnel::UdpTunnelConnector*>(make("udp://[::1]:5")->get()), nullptr);
  EXPECT_NE(dynamic_cast<tunnel::UnixTunnelConnector*>(make("unix:///tmp/x.sock")->get()), nullptr);
  EXPECT_NE(dynamic_cast<tunnel::RingTunnelConnector*>(make("ring://5f8c3f0e-7e0a-4b51-9d0c-1b2a3c4d5e6f")->get()), nullptr);
  EXPECT_NE(dynamic_cast<HttpTunnelConnector*>(make("https://example.test/p", IpVersion::V4)->get()), nullptr);
  auto txt = make("txt://peers.example.test");
  ASSERT_TRUE(txt);
  auto* dns = dynamic_cast<DnsTunnelConnector*>(txt->get());
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->debug(),
            "DnsTunnelConnector { scheme: Txt, addr: \"txt://peers.example.test\", bind_addrs: [], global_ctx: .., "
            "ip_version: Both }");
  auto made = make("http://example.test/p", IpVersion::V6);
  ASSERT_TRUE(made);
  auto* http = dynamic_cast<HttpTunnelConnector*>(made->get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->debug(),
            "HttpTunnelConnector { addr: \"http://example.test/p\", bind_addrs: [], ip_version: V6, global_ctx: .., "
            "redirect_type: Unknown }");
}

TEST(ConnectorFactory, Refusals) {
  struct Case {
    std::string url;
    IpVersion version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a url", IpVersion::Both, "Invalid Url: not a url"},
      {"wss://h:1", IpVersion::Both, "tunnel error invalid protocol: wss"},
      {"quic://h:1", IpVersion::Both, "tunnel error invalid protocol: quic"},
      {"wg://h:1", IpVersion::Both, "tunnel error invalid protocol: wg"},
      {"txt:peers.example.test", IpVersion::Both, "Invalid Url: host should not be empty in txt or srv url: txt:peers.example.test"},
      {"udp://[2001:db8::1]", IpVersion::V4, "tunnel error no dns record found"},
      {"tcp://192.0.2.7:1", IpVersion::V6, "tunnel error no dns record found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = make(c.url, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ConnectorFactory, TheOverlaysOwnIpv6AddressesAreManaged) {
  auto ctx = testing::make_ctx();
  auto v6 = [](const char* text) { return boost::asio::ip::make_address_v6(text); };
  EXPECT_FALSE(is_managed_ipv6(*ctx, v6("fd00::1")));  // no virtual or public IPv6 address yet
  ctx->set_ipv6(velmora::net::parse_ipv6_inet("fd00::1/64").value());
  ctx->set_public_ipv6(velmora::net::parse_ipv6_inet("2001:db8::5/128").value());
  const std::pair<const char*, bool> cases[] = {
      {"fd00::1", true}, {"2001:db8::5", true}, {"fd00::2", false}, {"2001:db8::6", false}, {"::1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_managed_ipv6(*ctx, v6(text)), want) << text;
  // A URL naming one of them is no underlay target.
  auto r = run_coro(create_connector_by_url("tcp://[fd00::1]:11010", ctx, IpVersion::Both));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid Url: tcp://[fd00::1]:11010 resolves to Tarnwick-managed IPv6 fd00::1, refusing overlay-backed "
            "underlay connection");
}

// What bind_device pins a connector to: the reported interface addresses of the target's family, never an address
// of the overlay itself (the virtual IPv4 a default route through the overlay brings in, the own IPv6s).
TEST(ConnectorFactory, BindAddressesLeaveTheOverlayOut) {
  auto ctx = testing::make_ctx();
  ctx->set_ipv4(velmora::net::parse_ipv4_inet("10.144.0.7/24").value());
  ctx->set_ipv6(velmora::net::parse_ipv6_inet("fd00::1/64").value());
  ctx->set_public_ipv6(velmora::net::parse_ipv6_inet("2001:db8::5/128").value());
  ::peer_rpc::GetIpListResponse local;
  for (const char* a : {"192.168.1.4", "10.144.0.7", "172.16.0.2"}) {
    *local.add_interface_ipv4s() = proto::ipv4_message(velmora::net::parse_ipv4_addr(a).value());
  }
  for (const char* a : {"2001:db8:1::4", "fd00::1", "fd12::9"}) {
    *local.add_interface_ipv6s() = proto::ipv6_message(velmora::net::parse_ipv6_addr(a).value());
  }
  auto texts = [](const std::vector<tunnel::SocketAddr>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.address().to_string() + "/" + std::to_string(a.port()));
    return out;
  };
  auto v4_target = tunnel::SocketAddr(boost::asio::ip::make_address("198.51.100.9"), 11010);
  auto v6_target = tunnel::SocketAddr(boost::asio::ip::make_address("2001:db8:9::1"), 11010);
  EXPECT_EQ(texts(physical_bind_addrs(*ctx, local, v4_target)),
            (std::vector<std::string>{"192.168.1.4/0", "172.16.0.2/0"}));
  EXPECT_EQ(texts(physical_bind_addrs(*ctx, local, v6_target)),
            (std::vector<std::string>{"2001:db8:1::4/0", "fd12::9/0"}));
  // A public IPv6 of the list comes last, unless it is the overlay's own.
  *local.mutable_public_ipv6() = proto::ipv6_message(velmora::net::parse_ipv6_addr("2001:db8:7::7").value());
  EXPECT_EQ(texts(physical_bind_addrs(*ctx, local, v6_target)),
            (std::vector<std::string>{"2001:db8:1::4/0", "fd12::9/0", "2001:db8:7::7/0"}));
  *local.mutable_public_ipv6() = proto::ipv6_message(velmora::net::parse_ipv6_addr("2001:db8::5").value());
  EXPECT_EQ(texts(physical_bind_addrs(*ctx, local, v6_target)),
            (std::vector<std::string>{"2001:db8:1::4/0", "fd12::9/0"}));
}

TEST(ConnectorFactory, FoundUrlsAreLimitedInSchemeAndDepth) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"unix:///tmp/x.sock", "Invalid Url: url scheme unix is not allowed from http response"},
      {"ring://5f8c3f0e-7e0a-4b51-9d0c-1b2a3c4d5e6f", "Invalid Url: url scheme ring is not allowed from http response"},
  };
  for (const auto& [url, message] : refused) {
    auto r = make(url, IpVersion::Both, UrlOrigin{1, "http response"});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_TRUE(make("tcp://192.0.2.7:1", IpVersion::Both, UrlOrigin{kMaxUrlIndirections, "txt record"}));
  auto deep = make("txt://a.test", IpVersion::Both, UrlOrigin{kMaxUrlIndirections + 1, "txt record"});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "Invalid Url: too many url indirections");
}

TEST(ConnectorFactory, EffectiveVersionOfALiteral) {
  // With Both, the accepted family decides; the IPv6 literal passes the local-source probe on loopback.
  auto v6 = make("tcp://[::1]:1");
  ASSERT_TRUE(v6) << v6.error().message();
  auto v4 = make("tcp://127.0.0.1:1", IpVersion::Both);
  ASSERT_TRUE(v4);
}

TEST(ConnectorFactory, HostNormalisation) {
  struct Case {
    std::string in;
    std::string out;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"tcp://b%C3%BCcher.test:1", "tcp://xn--bcher-kva.test:1"},
      {"tcp://b\u00fccher.test:1", "tcp://xn--bcher-kva.test:1"},
      {"txt://Peers.Example.test", "txt://peers.example.test"},
      {"tcp://192.0.2.1:1", "tcp://192.0.2.1:1"},
      {"tcp://[::1]:1", "tcp://[::1]:1"},
      {"http://b\u00fccher.test/", "http://xn--bcher-kva.test/"},
      {"tcp://%FF.test:1", ""},
      {"tcp://a%E2%80%8D.test:1", ""},
      // Decoded hosts that no URL host can hold: refused, never a crash (peers and DNS records name such URLs).
      {"tcp://a%20b.test:1", ""},
      {"tcp://a%3Cb.test:1", ""},
      {"udp://a%3Ab.test:1", ""},
      {"tcp://a%5Bb.test:1", ""},
      {"tcp://a%2Fb.test:1", ""},
      {"txt://a%40b.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalize_url_host(tunnel::Url::parse(c.in).value());
    if (c.out.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->to_string(), c.out);
    }
  }
  for (const std::string url : {"tcp://%FF.test:1", "tcp://a%20b.test:1", "srv://a%3Ab.test"}) {
    SCOPED_TRACE(url);
    auto bad = make(url, IpVersion::Both, UrlOrigin{1, "txt record"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().get<CommonError::DynamicError>(), nullptr);
  }
}

}  // namespace
}  // namespace tarnwick::connector
