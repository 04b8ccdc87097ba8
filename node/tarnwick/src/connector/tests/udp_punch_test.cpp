// The pieces of the UDP hole-punch paths that need no network: which IPv4 hosts count as public, and the punch
// request a path sends (only for udp listeners, the default port when the URL names none, the RPC failure with
// its context).
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/udp_punch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "connector_test_support.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;

TEST(UdpPunch, PublicIpv4Hosts) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", false},       {"127.0.0.1", false},      {"172.16.0.1", false},  {"172.31.255.255", false},
      {"172.32.0.1", true},      {"172.15.255.255", true},  {"192.168.1.5", false}, {"192.169.0.1", true},
      {"169.254.1.1", false},    {"169.253.1.1", true},     {"100.64.0.1", true},   {"0.0.0.0", false},
      {"255.255.255.255", false}, {"224.0.0.1", true},      {"198.51.100.7", true}, {"8.8.8.8", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_public_ipv4(asio::ip::make_address_v4(text)), want) << text;
}

class RecordingRpc final : public ::peer_rpc::DirectConnectorRpc {
 public:
  proto::RpcTask<::peer_rpc::GetIpListResponse> get_ip_list(proto::BaseController, ::peer_rpc::GetIpListRequest) override {
    co_return ::peer_rpc::GetIpListResponse{};
  }
  proto::RpcTask<::common::Void> send_udp_hole_punch_packet(proto::BaseController,
                                                            ::peer_rpc::SendUdpHolePunchPacketRequest request) override {
    requests.push_back(request);
    if (fail) co_return velmora::err(proto::RpcError::execution("invalid hole punch target 127.0.0.1:5"));
    co_return ::common::Void{};
  }
  std::vector<::peer_rpc::SendUdpHolePunchPacketRequest> requests;
  bool fail = false;
};

TEST(UdpPunch, TheRequestNamesTheListenerPortAndTheOutsideAddress) {
  auto rpc = std::make_shared<RecordingRpc>();
  DirectAttemptContext ctx{testing::make_ctx(), nullptr, nullptr, [rpc](std::uint32_t) { return rpc; }};
  const tunnel::UdpEndpoint outside(asio::ip::make_address("198.51.100.9"), 40001);
  struct Case {
    const char* url;
    std::string error;  // empty: sent
    std::uint32_t port;
  };
  const Case cases[] = {
      {"udp://198.51.100.20", "", 11010},
      {"udp://198.51.100.20:4500", "", 4500},
      {"tcp://198.51.100.20:11010", "anyhow error: udp hole punch packet only applies to udp listener: tcp://198.51.100.20:11010", 0},
  };
  for (const auto& c : cases) {
    rpc->requests.clear();
    auto url = tunnel::Url::parse(c.url).value();
    auto r = velmora::testing::run_coro(request_udp_hole_punch_packet(ctx, outside, url, 7));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      ASSERT_EQ(rpc->requests.size(), 1u) << c.url;
      EXPECT_EQ(rpc->requests[0].listener_port(), c.port) << c.url;
      auto addr = proto::to_socket_addr(rpc->requests[0].connector_addr());
      EXPECT_EQ(velmora::net::to_string(addr.ip), "198.51.100.9");
      EXPECT_EQ(addr.port, 40001);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(rpc->requests.empty());
    }
  }
  rpc->fail = true;
  auto url = tunnel::Url::parse("udp://198.51.100.20:11010").value();
  auto r = velmora::testing::run_coro(request_udp_hole_punch_packet(ctx, outside, url, 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "anyhow error: do rpc, send udp hole punch packet to peer 7 at udp://198.51.100.20:11010");
}

class FixedStun final : public global_ctx::StunInfoCollectorTrait {
 public:
  explicit FixedStun(std::vector<std::string> ips) : ips_(std::move(ips)) {}
  ::common::StunInfo get_stun_info() const override {
    ::common::StunInfo info;
    for (const auto& ip : ips_) info.add_public_ip(ip);
    return info;
  }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

 private:
  std::vector<std::string> ips_;
};

class RecordingLink final : public DirectPeerLink {
 public:
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool) override {
    auto r = co_await add_client_tunnel_with_hint(std::move(tunnel), std::nullopt);
    co_return r;
  }
  bool has_live_connection_from(const std::string&) override { return false; }
  bool has_directly_connected_conn(std::uint32_t) override { return false; }
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel_with_hint(
      tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> hint) override {
    tunnels.push_back(std::move(tunnel));
    hints.push_back(hint);
    co_return std::pair<std::uint32_t, common::Uuid>{hint.value_or(0), common::Uuid::new_v4()};
  }
  asio::awaitable<CommonResult<void>> close_peer_conn(std::uint32_t, common::Uuid) override { co_return CommonResult<void>{}; }
  std::vector<tunnel::TunnelPtr> tunnels;
  std::vector<std::optional<std::uint32_t>> hints;
};

// The IPv6 path against a UDP listener on ::1: the punch request names the first public IPv6 address of the STUN
// information that the overlay does not manage, with the local socket's port; without one it is skipped with the
// debug line; the tunnel over the path's own socket reaches the listener either way.
TEST(UdpPunch, TheIpv6PathAsksWithAPublicAddressOnlyAndConnectsAnyway) {
  struct Case {
    std::vector<std::string> public_ips;
    std::string asked;  // the address of the request, empty: no request
  };
  const Case cases[] = {
      {{"198.51.100.4"}, ""},
      {{"fd00::1"}, ""},  // the node's own overlay address
      {{"198.51.100.4", "fd00::1", "2001:db8::7", "2001:db8::8"}, "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.empty() ? "no request" : c.asked);
    asio::io_context io;
    auto ctx = testing::make_ctx();
    ctx->set_ipv6(velmora::net::parse_ipv6_inet("fd00::1/64").value());
    ctx->replace_stun_info_collector(std::make_shared<FixedStun>(c.public_ips));
    auto rpc = std::make_shared<RecordingRpc>();
    auto link = std::make_shared<RecordingLink>();
    DirectAttemptContext attempt{ctx, link, nullptr, [rpc](std::uint32_t) { return rpc; }};
    tunnel::UdpTunnelListener listener(tunnel::Url::parse("udp://[::1]:0").value());
    velmora::log::ScopedLogCapture logs;
    auto conn = velmora::testing::run_coro(io, [](tunnel::UdpTunnelListener& l, DirectAttemptContext a)
                                                   -> asio::awaitable<PunchedConn> {
      auto listening = co_await l.listen();
      if (!listening) co_return velmora::err(CommonError(CommonError::NotFound{}));
      auto url = tunnel::Url::parse("udp://[::1]:" + std::to_string(l.local_url().port().value())).value();
      auto r = co_await connect_udp_ipv6_with_punch(std::move(a), std::move(url), 7);
      co_return r;
    }(listener, attempt), {.limit = std::chrono::seconds(20), .after_done = velmora::testing::AfterDone::Stop});
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(conn->first, 7u);
    ASSERT_EQ(link->tunnels.size(), 1u);
    EXPECT_EQ(link->hints[0], std::optional<std::uint32_t>(7));
    if (c.asked.empty()) {
      EXPECT_TRUE(rpc->requests.empty());
      EXPECT_EQ(logs.count("skip remote IPv6 hole-punch packet; no non-Tarnwick public IPv6 in STUN info"), 1u);
    } else {
      ASSERT_EQ(rpc->requests.size(), 1u);
      auto addr = proto::to_socket_addr(rpc->requests[0].connector_addr());
      EXPECT_EQ(velmora::net::to_string(addr.ip), c.asked);
      // The port of the socket the tunnel was then built over.
      auto info = link->tunnels[0]->info();
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(addr.port, tunnel::Url::parse(info->local_addr().url()).value().port().value_or(0));
      EXPECT_EQ(rpc->requests[0].listener_port(), listener.local_url().port().value());
    }
  }
}

}  // namespace
}  // namespace tarnwick::connector
