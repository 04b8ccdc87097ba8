// The refusals shared by the NAT-PMP exchanges of one instance: which refusal still stands for a request, and whom
// a refusal wakes.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tarnwick/upnp/natpmp_refusals.hpp"

namespace tarnwick::upnp {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

const auto kGateway = make_address_v4("10.58.0.1");
const auto kOtherGateway = make_address_v4("10.59.0.1");
const velmora::async::MonoTime kT0{std::chrono::hours(1)};

TEST(NatPmpRefusals, ARefusalStandsFromItsMomentOnAndOnlyForItsGateway) {
  NatPmpRefusals board;
  EXPECT_FALSE(board.refused_since(kGateway, kT0 - 1h)) << "nothing noted yet";
  board.note(kGateway, kT0);
  board.note(kGateway, kT0 - 5s);  // a late report of an older refusal keeps the newest
  struct Case {
    const char* name;
    boost::asio::ip::address_v4 gateway;
    velmora::async::MonoTime since;
    bool refused;
  };
  const std::vector<Case> cases{
      {"a request sent the second before", kGateway, kT0 - 1s, true},
      {"a request sent at the refusal", kGateway, kT0, true},
      {"a request sent after the refusal's second", kGateway, kT0 + 1ms, false},
      {"another gateway", kOtherGateway, kT0 - 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(board.refused_since(c.gateway, c.since), c.refused);
  }
}

TEST(NatPmpRefusals, ARefusalWakesTheWatchesOfItsGatewayOnce) {
  NatPmpRefusals board;
  auto [first_wake, first] = velmora::async::oneshot<std::monostate>();
  auto [second_wake, second] = velmora::async::oneshot<std::monostate>();
  auto [other_wake, other] = velmora::async::oneshot<std::monostate>();
  {
    auto [gone_wake, gone_receiver] = velmora::async::oneshot<std::monostate>();
    board.watch(kGateway, std::move(gone_wake));
  }  // an exchange that ended before any refusal: its watch is let go, nothing breaks
  board.watch(kGateway, std::move(first_wake));
  board.watch(kGateway, std::move(second_wake));
  board.watch(kOtherGateway, std::move(other_wake));

  EXPECT_FALSE(first.try_recv()) << "no refusal yet";
  board.note(kGateway, kT0);
  EXPECT_TRUE(first.try_recv());
  EXPECT_TRUE(second.try_recv());
  const auto untouched = other.try_recv();
  ASSERT_FALSE(untouched);
  EXPECT_EQ(untouched.error().code, velmora::async::RecvErrc::empty) << "another gateway's watch still waits";
  board.note(kOtherGateway, kT0 + 1s);
  EXPECT_TRUE(other.try_recv());
}

}  // namespace
}  // namespace tarnwick::upnp
