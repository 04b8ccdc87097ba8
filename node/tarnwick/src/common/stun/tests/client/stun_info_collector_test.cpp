// The collector's rules without a network: how StunInfo is assembled from stored results, and which refresh
// requests are accepted, on the manual clock.
#include <thread>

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

// The readers' per-thread copy: rebuilt exactly when the (collector, version) pair differs from what this thread
// holds, so a new result is never hidden behind an older copy, and another collector's copy is never returned.
TEST(StunInfoThreadCopy, RebuiltOnlyForAnotherOwnerOrVersion) {
  int builds = 0;
  auto get = [&](std::uint64_t owner, std::uint64_t version, std::int64_t stamp) {
    return stun_info_of_version(owner, version, [&] {
             ++builds;
             ::common::StunInfo info;
             info.set_last_update_time(stamp);
             return info;
           })
        .last_update_time();
  };
  struct Step {
    std::uint64_t owner, version;
    std::int64_t offered;   // what a build would produce now
    std::int64_t expected;  // what the reader gets
    int builds_after;
  };
  // Owners far from any the process's collectors use (they count from 1).
  const std::uint64_t a = 1'000'001, b = 1'000'002;
  const Step steps[] = {
      {a, 0, 10, 10, 1},  // first read builds
      {a, 0, 11, 10, 1},  // same pair: the copy, not what a build would say
      {a, 1, 12, 12, 2},  // bumped version: rebuilt
      {b, 1, 20, 20, 3},  // another collector at the same version: its own values
      {a, 1, 13, 13, 4},  // back to the first: rebuilt (one slot per thread), never b's copy
      {a, 1, 14, 13, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "owner " << s.owner << " version " << s.version);
    EXPECT_EQ(get(s.owner, s.version, s.offered), s.expected);
    EXPECT_EQ(builds, s.builds_after);
  }
  // Another thread holds its own copy: it builds for a pair this thread already holds.
  std::int64_t seen = 0;
  std::thread([&] { seen = get(a, 1, 30); }).join();
  EXPECT_EQ(seen, 30);
  EXPECT_EQ(builds, 5);
  EXPECT_EQ(get(a, 1, 31), 13);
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
