#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/udp_hole_punch/both_easy_sym.hpp"
#include "tarnwick/udp_hole_punch/listener_pool.hpp"
#include "tarnwick/udp_hole_punch/nat_class.hpp"
#include "tarnwick/udp_hole_punch/request_checks.hpp"
#include "tarnwick/udp_hole_punch/socket_array.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::udp_hole_punch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using M = UdpPunchMethod;

UdpNatType nat(int value) { return *udp_nat_type_from(value); }

TEST(UdpNatClass, FromNatTypeAndTextForms) {
  struct Case {
    int value;
    UdpNatKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, UdpNatKind::Unknown, "Unknown"},
      {1, UdpNatKind::Open, "Open(OpenInternet)"},
      {2, UdpNatKind::Cone, "Cone(NoPAT)"},
      {3, UdpNatKind::Cone, "Cone(FullCone)"},
      {4, UdpNatKind::Cone, "Cone(Restricted)"},
      {5, UdpNatKind::Cone, "Cone(PortRestricted)"},
      {6, UdpNatKind::HardSymmetric, "HardSymmetric(Symmetric)"},
      {7, UdpNatKind::HardSymmetric, "HardSymmetric(SymUdpFirewall)"},
      {8, UdpNatKind::EasySymmetric, "EasySymmetric(SymmetricEasyInc, true)"},
      {9, UdpNatKind::EasySymmetric, "EasySymmetric(SymmetricEasyDec, false)"},
  };
  for (const auto& c : cases) {
    const auto t = udp_nat_type_from(c.value);
    ASSERT_TRUE(t) << c.value;
    EXPECT_EQ(t->kind, c.kind) << c.value;
    EXPECT_EQ(to_string(*t), c.text);
  }
  EXPECT_FALSE(udp_nat_type_from(10));
  EXPECT_FALSE(udp_nat_type_from(-1));
  // Equality covers the payload: two cone kinds are different classes.
  EXPECT_NE(nat(3), nat(5));
  EXPECT_NE(nat(8), nat(9));
}

TEST(UdpNatClass, MethodMatrixWithAndWithoutTheSymmetricFlag) {
  // Rows: own Unknown, Open, Cone, EasySymmetric, HardSymmetric; columns the peer in the same order.
  const std::vector<UdpNatType> classes = {nat(0), nat(1), nat(5), nat(8), nat(6)};
  const std::vector<std::vector<M>> off = {
      {M::Cone, M::Cone, M::Cone, M::None, M::None},
      {M::Cone, M::None, M::None, M::None, M::None},
      {M::Cone, M::None, M::Cone, M::None, M::None},
      {M::SymToCone, M::None, M::SymToCone, M::BothEasySym, M::None},
      {M::SymToCone, M::None, M::SymToCone, M::None, M::None},
  };
  for (std::size_t own = 0; own < classes.size(); ++own) {
    for (std::size_t peer = 0; peer < classes.size(); ++peer) {
      EXPECT_EQ(select_punch_method(classes[own], classes[peer], false), off[own][peer])
          << to_string(classes[own]) << " -> " << to_string(classes[peer]);
      M expected = off[own][peer];
      if (own >= 3) expected = peer >= 3 ? M::None : M::Cone;
      EXPECT_EQ(select_punch_method(classes[own], classes[peer], true), expected)
          << "flag set: " << to_string(classes[own]) << " -> " << to_string(classes[peer]);
    }
  }
  // Both easy ends whatever their directions.
  EXPECT_EQ(select_punch_method(nat(8), nat(9), false), M::BothEasySym);
  EXPECT_EQ(select_punch_method(nat(9), nat(9), false), M::BothEasySym);
}

TEST(UdpNatClass, PredictedPortsShiftByTwentyWithinTheRange) {
  EXPECT_EQ(shift_predicted_port(30000, true), 30020);
  EXPECT_EQ(shift_predicted_port(30000, false), 29980);
  EXPECT_EQ(shift_predicted_port(10, false), 0);
  EXPECT_EQ(shift_predicted_port(65530, true), 65535);
}

TEST(UdpNatClass, TaskKeyChangesWithEitherClass) {
  const PunchTaskInfo a{7, nat(5), nat(3)};
  PunchTaskInfo b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<PunchTaskInfo>{}(a), std::hash<PunchTaskInfo>{}(b));
  b.my_nat_type = nat(4);
  EXPECT_NE(a, b);
  EXPECT_EQ(to_string(a), "PunchTaskInfo { dst_peer_id: 7, dst_nat_type: Cone(PortRestricted), my_nat_type: Cone(FullCone) }");
}

TEST(BackOffSchedule, LastDelayRepeatsZeroReturnsAtOnceStepBackStopsAtZero) {
  velmora::async::ManualClock clock;
  asio::io_context io;
  clock.attach(io);
  BackOff b{{0, 1000, 2000}, 0};
  std::vector<std::int64_t> waited;
  velmora::testing::run_coro(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          const auto before = clock.now();
          co_await b.sleep_for_next_backoff(clock);
          waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - before).count());
        }
      }(),
      {.when_idle = velmora::testing::advance_when_idle(clock)});
  EXPECT_EQ(waited, (std::vector<std::int64_t>{0, 1000, 2000, 2000, 2000}));
  EXPECT_EQ(b.current_idx, 2u);
  b.step_back();
  EXPECT_EQ(b.current_idx, 1u);
  BackOff first{{1000}, 0};
  first.step_back();
  EXPECT_EQ(first.current_idx, 0u);
  EXPECT_EQ(b.debug_string(), "BackOff { backoffs_ms: [0, 1000, 2000], current_idx: 1 }");
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> head, std::size_t total) {
  std::vector<std::uint8_t> out;
  for (int v : head) out.push_back(static_cast<std::uint8_t>(v));
  out.resize(total, 0xab);
  return out;
}

TEST(PunchDatagram, RecognisedOnlyAsTwentyFourBytesOfTypeFiveWithLengthSixteen) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> tid;
  };
  const std::vector<Case> cases = {
      {"valid", bytes({7, 0, 0, 0, 5, 0, 16, 0}, 24), 7},
      {"large id", bytes({0x78, 0x56, 0x34, 0x12, 5, 0, 16, 0}, 24), 0x12345678},
      {"23 bytes", bytes({7, 0, 0, 0, 5, 0, 16, 0}, 23), std::nullopt},
      {"type 3", bytes({7, 0, 0, 0, 3, 0, 16, 0}, 24), std::nullopt},
      // A 40-byte datagram with length 32 is cut to its first 24 bytes by the receive buffer.
      {"length 32 cut to 24", bytes({7, 0, 0, 0, 5, 0, 32, 0}, 24), std::nullopt},
      {"listener's punch (id 1, 32 bytes)", bytes({1, 0, 0, 0, 5, 0, 32, 0}, 40), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(punch_datagram_tid(c.data), c.tid) << c.what;

  const auto one = punch_datagram(7);
  const auto two = punch_datagram(7);
  ASSERT_EQ(one.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin(), one.begin() + 8),
            (std::vector<std::uint8_t>{7, 0, 0, 0, 5, 0, 16, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(two.begin(), two.begin() + 8), std::vector<std::uint8_t>(one.begin(), one.begin() + 8));
  EXPECT_NE(one, two) << "the payloads are random";
  EXPECT_EQ(punch_datagram_tid(one), 7u);
}

// Sockets of the array on loopback, punched by datagrams from a plain socket of the test.
class SocketArrayTest : public ::testing::Test {
 protected:
  UdpSocketPtr loopback_socket() {
    auto s = std::make_shared<UdpSocket>(io, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    return s;
  }
  void send(const UdpEndpoint& to, const std::vector<std::uint8_t>& data) { sender.send_to(asio::buffer(data), to); }
  // Runs the context until `done` holds, 2 s at most.
  bool settle(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.run_for(5ms);
      io.restart();
    }
    return done();
  }
  asio::io_context io;
  asio::ip::udp::socket sender{io, UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(SocketArrayTest, OnlyRegisteredIdsPunchAndTheNewestPunchedComesFirst) {
  UdpSocketArray array(2, io.get_executor());
  auto s1 = loopback_socket();
  auto s2 = loopback_socket();
  const auto e1 = s1->local_endpoint();
  const auto e2 = s2->local_endpoint();
  ASSERT_TRUE(array.add_new_socket(s1));
  ASSERT_TRUE(array.add_new_socket(s2));
  EXPECT_EQ(array.socket_count(), 2u);

  // Not registered: ignored, the socket keeps listening.
  send(e1, bytes({9, 0, 0, 0, 5, 0, 16, 0}, 24));
  io.run_for(50ms);
  io.restart();
  EXPECT_EQ(array.socket_count(), 2u);
  EXPECT_FALSE(array.try_fetch_punched_socket(9));

  array.register_tid(9);
  // Junk first: wrong size and wrong type are dropped, then the valid one punches.
  send(e1, bytes({9, 0, 0, 0, 5, 0, 16, 0}, 23));
  send(e1, bytes({9, 0, 0, 0, 3, 0, 16, 0}, 24));
  send(e1, bytes({9, 0, 0, 0, 5, 0, 16, 0}, 24));
  ASSERT_TRUE(settle([&] { return array.socket_count() == 1; }));
  send(e2, bytes({9, 0, 0, 0, 5, 0, 16, 0}, 24));
  ASSERT_TRUE(settle([&] { return array.socket_count() == 0; }));

  auto newest = array.try_fetch_punched_socket(9);
  auto older = array.try_fetch_punched_socket(9);
  ASSERT_TRUE(newest && older);
  EXPECT_EQ(newest->socket, s2);
  EXPECT_EQ(older->socket, s1);
  EXPECT_EQ(older->remote_addr, sender.local_endpoint());
  EXPECT_EQ(older->tid, 9u);
  EXPECT_FALSE(array.try_fetch_punched_socket(9));
  EXPECT_NE(array.debug_string().find("tid_to_socket: 1"), std::string::npos) << "the id stays registered";

  // A socket given back listens again; after unregister_tid its datagrams are ignored.
  ASSERT_TRUE(array.add_new_socket(s1));
  array.unregister_tid(9);
  send(e1, bytes({9, 0, 0, 0, 5, 0, 16, 0}, 24));
  io.run_for(50ms);
  io.restart();
  EXPECT_EQ(array.socket_count(), 1u);
}

TEST_F(SocketArrayTest, SendWithAllSendsThreeFromEverySocketAndNothingWithoutSockets) {
  UdpSocketArray empty(1, io.get_executor());
  const velmora::testing::RunOptions stop{.after_done = velmora::testing::AfterDone::Stop};
  auto none = velmora::testing::run_coro(io, empty.send_with_all({1, 2, 3}, sender.local_endpoint()), stop);
  EXPECT_TRUE(none);

  UdpSocketArray array(2, io.get_executor());
  ASSERT_TRUE(array.add_new_socket(loopback_socket()));
  ASSERT_TRUE(array.add_new_socket(loopback_socket()));
  auto sent = velmora::testing::run_coro(io, array.send_with_all(punch_datagram(5), sender.local_endpoint()), stop);
  ASSERT_TRUE(sent);
  std::size_t got = 0;
  std::array<std::uint8_t, 64> buf{};
  sender.non_blocking(true);
  boost::system::error_code ec;
  for (;;) {
    const auto n = sender.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
    EXPECT_EQ(n, 24u);
    ++got;
  }
  EXPECT_EQ(got, 6u);
}

TEST(PunchRequestChecks, DestinationClasses) {
  const auto own = asio::ip::make_address("10.144.0.5");
  auto is_own = [&](const asio::ip::address& ip) { return ip == own; };
  struct Case {
    std::string addr;
    std::uint16_t port;
    DestinationVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"198.51.100.20", 40000, DestinationVerdict::Allowed},
      {"2001:db8::1", 40000, DestinationVerdict::Allowed},
      {"0.0.0.0", 40000, DestinationVerdict::Malformed},
      {"::", 40000, DestinationVerdict::Malformed},
      {"224.0.0.1", 40000, DestinationVerdict::Malformed},
      {"239.255.255.250", 1900, DestinationVerdict::Malformed},
      {"ff02::1", 40000, DestinationVerdict::Malformed},
      {"127.0.0.1", 22, DestinationVerdict::NotAllowed},
      {"::1", 22, DestinationVerdict::NotAllowed},
      {"::ffff:127.0.0.1", 22, DestinationVerdict::NotAllowed},
      {"255.255.255.255", 40000, DestinationVerdict::NotAllowed},
      {"198.51.100.20", 0, DestinationVerdict::NotAllowed},
      {"10.144.0.5", 40000, DestinationVerdict::NotAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_destination(UdpEndpoint(asio::ip::make_address(c.addr), c.port), is_own), c.verdict)
        << c.addr << ":" << c.port;
  }
}

::peer_rpc::SendPunchPacketConeRequest cone_request(const std::string& dest, std::uint32_t per_batch,
                                                    std::uint32_t batches, std::uint32_t interval) {
  ::peer_rpc::SendPunchPacketConeRequest r;
  *r.mutable_listener_mapped_addr() = endpoint_message(UdpEndpoint(asio::ip::make_address("203.0.113.9"), 41000));
  if (!dest.empty()) *r.mutable_dest_addr() = endpoint_message(UdpEndpoint(asio::ip::make_address(dest), 40000));
  r.set_transaction_id(77);
  r.set_packet_count_per_batch(per_batch);
  r.set_packet_batch_count(batches);
  r.set_packet_interval_ms(interval);
  return r;
}

TEST(PunchRequestChecks, ConeServePlansStayInsideTheLimits) {
  auto known = [](const UdpEndpoint& ep) { return ep.port() == 41000; };
  auto none_own = [](const asio::ip::address&) { return false; };
  struct Case {
    std::string what;
    ::peer_rpc::SendPunchPacketConeRequest request;
    std::string error_prefix;  // empty: a plan
  };
  auto no_listener = cone_request("198.51.100.20", 2, 5, 400);
  no_listener.clear_listener_mapped_addr();
  auto unknown = cone_request("", 2, 5, 400);
  *unknown.mutable_listener_mapped_addr() = endpoint_message(UdpEndpoint(asio::ip::make_address("203.0.113.9"), 1));
  auto no_ip = cone_request("", 2, 5, 400);
  no_ip.mutable_dest_addr()->set_port(40000);
  const std::vector<Case> cases = {
      {"the client's own request", cone_request("198.51.100.20", 2, 5, 400), ""},
      {"at the limits", cone_request("198.51.100.20", 10, 10, 1000), ""},
      {"zero batches", cone_request("198.51.100.20", 2, 0, 400), ""},
      {"no listener", no_listener, "send_punch_packet_for_cone request missing listener_mapped_addr"},
      {"unknown listener before a missing destination", unknown, "send_punch_packet_for_cone failed to find listener"},
      {"no destination", cone_request("", 2, 5, 400), "send_punch_packet_for_cone request missing dest_addr"},
      {"destination without ip", no_ip, "send_punch_packet_for_cone dest_ip is malformed, "},
      {"multicast", cone_request("224.0.0.1", 2, 5, 400), "send_punch_packet_for_cone dest_ip is malformed, "},
      {"loopback", cone_request("127.0.0.1", 2, 5, 400), "send_punch_packet_for_cone destination not allowed"},
      {"broadcast", cone_request("255.255.255.255", 2, 5, 400), "send_punch_packet_for_cone destination not allowed"},
      {"11 per batch", cone_request("198.51.100.20", 11, 5, 400), "send_punch_packet_for_cone request over limits"},
      {"11 batches", cone_request("198.51.100.20", 2, 11, 400), "send_punch_packet_for_cone request over limits"},
      {"1001 ms", cone_request("198.51.100.20", 2, 5, 1001), "send_punch_packet_for_cone request over limits"},
      {"2^32-1 batches", cone_request("198.51.100.20", 2, 0xffffffffu, 400),
       "send_punch_packet_for_cone request over limits"},
  };
  for (const auto& c : cases) {
    auto plan = plan_cone_serve(c.request, known, none_own);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(plan) << c.what << ": " << plan.error().message();
      EXPECT_EQ(plan->dest_addr, UdpEndpoint(asio::ip::make_address("198.51.100.20"), 40000)) << c.what;
      EXPECT_EQ(plan->transaction_id, 77u);
    } else {
      ASSERT_FALSE(plan) << c.what;
      EXPECT_EQ(plan.error().message().rfind(c.error_prefix, 0), 0u) << c.what << ": " << plan.error().message();
    }
  }
}

TEST(PunchRequestChecks, EasySymRangesAndHardSymBudgets) {
  auto known = [](const UdpEndpoint&) { return true; };
  auto none_own = [](const asio::ip::address&) { return false; };
  auto easy = [](std::uint32_t base, std::uint32_t count, bool up) {
    ::peer_rpc::SendPunchPacketEasySymRequest r;
    *r.mutable_listener_mapped_addr() = endpoint_message(UdpEndpoint(asio::ip::make_address("203.0.113.9"), 41000));
    r.add_public_ips()->set_addr(asio::ip::make_address_v4("198.51.100.20").to_uint());
    r.set_base_port_num(base);
    r.set_max_port_num(count);
    r.set_is_incremental(up);
    return r;
  };
  struct Case {
    std::uint32_t base, count;
    bool up;
    std::vector<std::uint16_t> first_last;  // empty: invalid range
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {1000, 50, true, {1001, 1050}, 50},  {1000, 50, false, {950, 999}, 50}, {2, 50, false, {0, 1}, 2},
      {65530, 50, true, {65531, 44}, 50},  {1000, 0, true, {}, 0},            {1000, 1, true, {}, 0},
      {1, 50, false, {}, 0},               {0, 50, false, {}, 0},             {1000, 256, true, {1001, 1256}, 256},
      {1000, 257, true, {}, 0},            {1000, 0xffffffffu, true, {}, 0},
  };
  for (const auto& c : cases) {
    auto plan = plan_easy_sym_serve(easy(c.base, c.count, c.up), known, none_own);
    if (c.first_last.empty()) {
      ASSERT_FALSE(plan) << c.base << "/" << c.count;
      EXPECT_EQ(plan.error().message(), "send_punch_packet_easy_sym invalid port range");
      continue;
    }
    ASSERT_TRUE(plan) << c.base << "/" << c.count << ": " << plan.error().message();
    ASSERT_EQ(plan->ports.size(), c.size);
    EXPECT_EQ(plan->ports.front(), c.first_last[0]);
    EXPECT_EQ(plan->ports.back(), c.first_last[1]);
  }
  // Budgets by round, at both ends of the draw.
  const std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> budgets = {
      {0, 600, 799}, {2, 600, 799}, {3, 400, 532}, {4, 300, 399}, {7, 180, 228}, {8, 180, 199}, {100, 180, 180}};
  for (const auto& [round, low, high] : budgets) {
    EXPECT_EQ(hard_sym_budget(600, round), low) << round;
    EXPECT_EQ(hard_sym_budget(799, round), high) << round;
  }
}

TEST(PunchRequestChecks, PeerBucketsRefillOnePerSecondAndStayApart) {
  velmora::async::ManualClock clock;
  PeerRequestLimiter limiter(clock, 8, 1s);
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += limiter.admit(1) ? 1 : 0;
  EXPECT_EQ(admitted, 8);
  EXPECT_TRUE(limiter.admit(2)) << "another peer has its own bucket";
  clock.advance(999ms);
  EXPECT_FALSE(limiter.admit(1));
  clock.advance(1ms);
  EXPECT_TRUE(limiter.admit(1));
  EXPECT_FALSE(limiter.admit(1));
  clock.advance(100s);
  admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += limiter.admit(1) ? 1 : 0;
  EXPECT_EQ(admitted, 8) << "the bucket holds 8 at most";

  ServeSlots slots(2);
  auto one = slots.try_take();
  auto two = slots.try_take();
  EXPECT_TRUE(one && two);
  EXPECT_FALSE(slots.try_take());
  two = ServeSlots::Slot{};
  EXPECT_TRUE(slots.try_take());
}

// The pool's choices over listeners made by a builder of the test (no sockets, no STUN).
class ListenerPoolTest : public ::testing::Test {
 protected:
  ListenerPtr listener(std::uint16_t port, bool leased = false, bool mapped = true) {
    auto l = std::make_unique<UdpHolePunchListener>();
    l->mapped_addr = UdpEndpoint(mapped ? asio::ip::make_address("203.0.113.9") : asio::ip::make_address("0.0.0.0"), port);
    l->has_port_mapping_lease = leased;
    l->listen_time = clock.now();
    l->last_select_time->store(clock.now());
    l->last_active_time->store(clock.now());
    return l;
  }
  std::unique_ptr<PunchHoleServerCommon> pool(std::function<Outcome<ListenerPtr>()> make) {
    return std::make_unique<PunchHoleServerCommon>(
        nullptr, clock, io.get_executor(), [this, make]() -> asio::awaitable<Outcome<ListenerPtr>> {
          ++built;
          if (build_wait.count() > 0) co_await clock.sleep_for(build_wait);
          co_return make();
        });
  }
  std::optional<std::pair<UdpSocketPtr, UdpEndpoint>> select(PunchHoleServerCommon& p, bool force_new, bool prefer) {
    return velmora::testing::run_coro(io, p.select_listener(force_new, prefer),
                                      {.after_done = velmora::testing::AfterDone::Stop});
  }
  velmora::async::ManualClock clock;
  asio::io_context io;
  int built = 0;
  std::chrono::milliseconds build_wait{0};
  std::uint16_t next_port = 41000;
};

TEST_F(ListenerPoolTest, CreationFollowsThePoolAndTheRequest) {
  auto p = pool([&]() -> Outcome<ListenerPtr> { return listener(next_port++); });
  // Empty pool: one is made and offered.
  auto first = select(*p, false, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.port(), 41000);
  EXPECT_EQ(built, 1);
  // A usable one exists and nothing asks for more: reused.
  EXPECT_TRUE(select(*p, false, false));
  EXPECT_EQ(built, 1);
  // prefer_port_mapping with unleased listeners only: a new one.
  auto leased_wish = select(*p, false, true);
  EXPECT_EQ(built, 2);
  ASSERT_TRUE(leased_wish);
  EXPECT_EQ(leased_wish->second.port(), 41001);
  // force_new up to four, then the most recently active is offered.
  EXPECT_TRUE(select(*p, true, false));
  EXPECT_TRUE(select(*p, true, false));
  EXPECT_EQ(p->listener_count(), 4u);
  clock.advance(1s);
  EXPECT_EQ(select(*p, true, false)->second.port(), 41003) << "equal activity: the later one";
  EXPECT_EQ(built, 4);
}

asio::awaitable<void> select_counting(PunchHoleServerCommon& p, int& answered) {
  auto got = co_await p.select_listener(true, false);
  if (got) ++answered;
}

TEST_F(ListenerPoolTest, ParallelSelectionsNeverPassFourListeners) {
  build_wait = 100ms;
  auto p = pool([&]() -> Outcome<ListenerPtr> { return listener(next_port++); });
  int answered = 0;
  velmora::testing::run_coro(
      io,
      [&]() -> asio::awaitable<void> {
        velmora::async::TaskSet<void> set(io.get_executor());
        for (int i = 0; i < 8; ++i) set.spawn(select_counting(*p, answered), "select");
        while (co_await set.join_next()) {
        }
      }(),
      {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
  EXPECT_EQ(built, 4);
  EXPECT_EQ(p->listener_count(), 4u);
  // The four that came while the creations ran found no usable listener yet and get none, not a fifth listener.
  EXPECT_EQ(answered, 4);
  EXPECT_TRUE(select(*p, true, false)) << "once built, the pool serves again";
  EXPECT_EQ(built, 4);
}

TEST_F(ListenerPoolTest, FailedCreationsGiveNoneAfterOneSecondAttempt) {
  auto p = pool([]() -> Outcome<ListenerPtr> { return velmora::err(Error::from_static("stun failed")); });
  EXPECT_FALSE(select(*p, false, false));
  EXPECT_EQ(built, 2) << "one second attempt with a new listener, no third";
  built = 0;
  EXPECT_FALSE(select(*p, true, false));
  EXPECT_EQ(built, 1) << "force_new: no second attempt";
  // Only listeners without a mapped address, four of them: nothing is made and nothing offered.
  for (int i = 0; i < 4; ++i) p->add_listener(listener(static_cast<std::uint16_t>(42000 + i), false, false));
  built = 0;
  EXPECT_FALSE(select(*p, false, false));
  EXPECT_EQ(built, 0);
  // find_listener finds them by 0.0.0.0 and their port, not a stopped one.
  EXPECT_TRUE(p->find_listener(UdpEndpoint(asio::ip::make_address("0.0.0.0"), 42001)));
  EXPECT_FALSE(p->find_listener(UdpEndpoint(asio::ip::make_address("0.0.0.0"), 42009)));
}

TEST_F(ListenerPoolTest, IdleListenersGoAfterFortySecondsUnlessFound) {
  auto p = pool([&]() -> Outcome<ListenerPtr> { return listener(next_port++); });
  p->add_listener(listener(41000));
  p->add_listener(listener(41001));
  const UdpEndpoint kept(asio::ip::make_address("203.0.113.9"), 41001);
  for (int i = 0; i < 4; ++i) {
    clock.advance(20s);
    EXPECT_TRUE(p->find_listener(kept));
    p->remove_idle_listeners();
  }
  EXPECT_EQ(p->listener_count(), 1u);
  EXPECT_FALSE(p->find_listener(UdpEndpoint(asio::ip::make_address("203.0.113.9"), 41000)));
}

}  // namespace
}  // namespace tarnwick::udp_hole_punch
