#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/tcp_hole_punch/tcp_hole_punch.hpp"

namespace tarnwick::tcp_hole_punch {
namespace {

namespace asio = boost::asio;

TEST(TcpHolePunch, OwnTypesThatCannotPunch) {
  // Unknown, Symmetric and both easy symmetric types stop the puncher; SymUdpFirewall and the cone types do not.
  const std::vector<std::pair<int, bool>> cases = {{0, true},  {1, false}, {2, false}, {3, false}, {4, false},
                                                   {5, false}, {6, true},  {7, false}, {8, true},  {9, true},
                                                   {10, true}, {-1, true}};
  for (const auto& [type, unpunchable] : cases) EXPECT_EQ(tcp_nat_type_unpunchable(type), unpunchable) << type;
  EXPECT_EQ(peer_task_key_text(TcpPunchTaskInfo{7}), "TcpPunchTaskInfo { dst_peer_id: 7 }");
}

TEST(TcpHolePunch, ExchangeRequestsNameAnAllowedConnectorAddress) {
  const auto own = asio::ip::make_address("10.144.0.5");
  auto is_own = [&](const asio::ip::address& ip) { return ip == own; };
  auto request = [](const std::string& ip, std::uint16_t port) {
    ::peer_rpc::TcpHolePunchRequest r;
    *r.mutable_connector_mapped_addr() =
        udp_hole_punch::endpoint_message(udp_hole_punch::UdpEndpoint(asio::ip::make_address(ip), port));
    return r;
  };
  ::peer_rpc::TcpHolePunchRequest no_ip;
  no_ip.mutable_connector_mapped_addr()->set_port(5000);
  const std::vector<std::pair<::peer_rpc::TcpHolePunchRequest, std::string>> cases = {
      {request("203.0.113.7", 40000), ""},
      {request("2001:db8::7", 40000), ""},
      {::peer_rpc::TcpHolePunchRequest{}, "connector_mapped_addr is required"},
      {no_ip, "connector_mapped_addr is malformed"},
      {request("0.0.0.0", 40000), "connector_mapped_addr is malformed"},
      {request("239.1.2.3", 40000), "connector_mapped_addr is malformed"},
      {request("::", 40000), "connector_mapped_addr is malformed"},
      {request("ff02::1", 40000), "connector_mapped_addr is malformed"},
      {request("127.0.0.1", 22), "exchange_mapped_addr destination not allowed"},
      {request("255.255.255.255", 40000), "exchange_mapped_addr destination not allowed"},
      {request("10.144.0.5", 40000), "exchange_mapped_addr destination not allowed"},
      // A connection to port 0 cannot be made: refused before a loop would start.
      {request("203.0.113.7", 0), "exchange_mapped_addr destination not allowed"},
  };
  for (const auto& [r, error] : cases) {
    auto plan = plan_tcp_exchange(r, is_own);
    if (error.empty()) {
      ASSERT_TRUE(plan) << r.ShortDebugString() << ": " << plan.error().message();
      EXPECT_EQ(plan->port(), 40000);
    } else {
      ASSERT_FALSE(plan) << r.ShortDebugString();
      EXPECT_EQ(plan.error().message(), error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::tcp_hole_punch
