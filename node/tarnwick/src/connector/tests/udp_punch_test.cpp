// The pieces of the UDP hole-punch paths that need no network: which IPv4 hosts count as public, and the punch
// request a path sends (only for udp listeners, the default port when the URL names none, the RPC failure with
// its context).
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/udp_punch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "connector_test_support.hpp"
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
      EXPECT_EQ(utils::to_string(addr.ip), "198.51.100.9");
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

}  // namespace
}  // namespace tarnwick::connector
