// The collector's rules without a network: how StunInfo is assembled from stored results, and which refresh
// requests are accepted, on the manual clock.
#include <gtest/gtest.h>

#include "tarnwick/stun_client/stun_info_collector.hpp"
#include "detect_records.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using ::common::NatType;

using test_records::resp;
using test_records::sa;

StunNatTypeDetectResult result(StunTransport t, std::vector<BindRequestResponse> r) {
  StunNatTypeDetectResult out;
  out.transport = t;
  out.source_addr = sa("0.0.0.0", 1);
  out.stun_resps = std::move(r);
  return out;
}

TEST(StunInfoAssembly, DefaultsOrderAndPorts) {
  const auto s1 = sa("203.0.113.1", 3478), s1_other = sa("203.0.113.2", 3479), s2 = sa("203.0.113.3", 3478);
  const auto v6 = asio::ip::make_address_v6("2001:db8::5");

  // Nothing stored: the default message, even with a public IPv6 known.
  auto none = assemble_stun_info(std::nullopt, std::nullopt, v6, 1234);
  EXPECT_EQ(none.SerializeAsString(), ::common::StunInfo().SerializeAsString());

  // One address seen over UDP and TCP appears once; texts in ascending order (10.0.0.2 before 9.9.9.9).
  auto udp = result(StunTransport::Udp, {resp(s1, s1, sa("9.9.9.9", 40005)), resp(s1, s1_other, sa("9.9.9.9", 40005)),
                                         resp(s2, s2, sa("10.0.0.2", 40001))});
  auto tcp = result(StunTransport::Tcp, {resp(s1, s1, sa("9.9.9.9", 7)), resp(s2, s2, sa("9.9.9.9", 70))});
  auto info = assemble_stun_info(udp, tcp, v6, 1234);
  ASSERT_EQ(info.public_ip_size(), 3);
  EXPECT_EQ(info.public_ip(0), "10.0.0.2");
  EXPECT_EQ(info.public_ip(1), "2001:db8::5");
  EXPECT_EQ(info.public_ip(2), "9.9.9.9");
  EXPECT_EQ(info.udp_nat_type(), NatType::Symmetric);
  EXPECT_EQ(info.tcp_nat_type(), NatType::Symmetric);  // two mapped ports
  EXPECT_EQ(info.last_update_time(), 1234);
  EXPECT_EQ(info.min_port(), 40001u);  // from the UDP result
  EXPECT_EQ(info.max_port(), 40005u);

  // A UDP result without mapped addresses: 0 and 65535, whatever TCP saw.
  auto bare = result(StunTransport::Udp, {resp(s1, s1, std::nullopt)});
  info = assemble_stun_info(bare, tcp, std::nullopt, 0);
  EXPECT_EQ(info.min_port(), 0u);
  EXPECT_EQ(info.max_port(), 65535u);
  EXPECT_EQ(info.udp_nat_type(), NatType::Unknown);
  // Only TCP: its ports.
  info = assemble_stun_info(std::nullopt, tcp, std::nullopt, 0);
  EXPECT_EQ(info.min_port(), 7u);
  EXPECT_EQ(info.max_port(), 70u);
  EXPECT_EQ(info.udp_nat_type(), NatType::Unknown);
}

TEST(StunInfoCollectorRules, RefreshRequestsAreThirtySecondsApart) {
  velmora::async::ManualClock clock;
  StunInfoCollector collector({}, {}, {}, std::nullopt, clock);
  EXPECT_TRUE(collector.request_udp_nat_refresh());  // the first is always accepted
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(collector.request_udp_nat_refresh());  // and does not move the recorded time
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(collector.request_udp_nat_refresh());
  EXPECT_FALSE(collector.request_udp_nat_refresh());
}

TEST(StunInfoCollectorRules, WithoutExecutorNothingStartsAndListsAreKept) {
  StunInfoCollector collector({"a"}, {"t"}, {"v6"});
  EXPECT_EQ(collector.get_stun_info().SerializeAsString(), ::common::StunInfo().SerializeAsString());
  EXPECT_FALSE(collector.started());
  collector.set_stun_servers({});
  EXPECT_TRUE(collector.stun_servers().empty());
  EXPECT_EQ(collector.tcp_stun_servers(), std::vector<std::string>{"t"});
  EXPECT_EQ(collector.stun_servers_v6(), std::vector<std::string>{"v6"});
}

}  // namespace
}  // namespace tarnwick::stun_client
