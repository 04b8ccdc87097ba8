// The UDP binding client against a scripted server on loopback: what it takes from an answer, which answers it
// passes over (and counts), how it matches numbers across clients of one hub, and its time-out on the manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A server socket that the test reads and answers by hand, blocking (it runs on the test's thread between turns).
struct ScriptedServer {
  asio::io_context& io;
  udp::socket main{io, loopback()};
  udp::socket other{io, loopback()};  // "the other port"
  udp::socket stranger{io, loopback()};

  udp::endpoint address() const { return main.local_endpoint(); }

  // The next request on `main`: its message and where it came from.
  std::pair<stun::StunMessage, udp::endpoint> take_request() {
    std::vector<std::uint8_t> buffer(2048);
    udp::endpoint from;
    const auto n = main.receive_from(asio::buffer(buffer), from);
    buffer.resize(n);
    auto decoded = stun::decode_stun_message(buffer);
    EXPECT_TRUE(decoded);
    return {decoded ? decoded.value() : stun::StunMessage{}, from};
  }
};

stun::StunMessage answer_to(const stun::StunMessage& request, std::vector<stun::StunAttribute> attributes,
                            stun::StunMessageClass cls = stun::StunMessageClass::SuccessResponse) {
  stun::StunMessage answer;
  answer.message_class = cls;
  answer.method = stun::kBindingMethod;
  answer.transaction_id = request.transaction_id;
  for (auto& a : attributes) answer.add(std::move(a));
  return answer;
}

void send(udp::socket& from, const udp::endpoint& to, const stun::StunMessage& message) {
  auto bytes = stun::encode_stun_message(message);
  ASSERT_TRUE(bytes);
  from.send_to(asio::buffer(*bytes), to);
}

stun::TransportAddress ta(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

struct Fixture : ::testing::Test {
  asio::io_context io;
  velmora::async::ManualClock clock;
  ScriptedServer server{io};
  std::shared_ptr<udp::socket> socket = std::make_shared<udp::socket>(io, loopback());

  // Runs bind_request while `script` answers from this thread once both requests went out.
  velmora::Result<BindRequestResponse, common::CommonError> ask(StunClient& client, bool change_ip, bool change_port,
                                                               const std::function<void()>& script) {
    std::optional<velmora::Result<BindRequestResponse, common::CommonError>> out;
    // A named lambda: the coroutine reads its captures until it ends, which is before this function returns.
    auto request = [&]() -> asio::awaitable<void> { out = co_await client.bind_request(change_ip, change_port); };
    asio::co_spawn(io, request(), asio::detached);
    // Let the requests go out and the wait start.
    for (int i = 0; i < 100 && io.poll() > 0;) ++i;
    script();
    velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
      while (!out) co_await clock.sleep_for(std::chrono::milliseconds(1));
    }(), {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
    return std::move(*out);
  }
};

TEST_F(Fixture, TakesTheFirstMappedAttributeAndWhereTheAnswerCameFrom) {
  StunSocketHub hub(socket, clock);
  auto client = hub.new_client(server.address());
  auto got = ask(client, false, true, [&] {
    auto [request, from] = server.take_request();
    const auto* change = request.first<stun::ChangeRequest>();
    ASSERT_NE(change, nullptr);
    EXPECT_FALSE(change->change_ip);
    EXPECT_TRUE(change->change_port);
    EXPECT_TRUE(stun::has_transaction_marker(request.transaction_id));
    // MAPPED first, then XOR-MAPPED: the first wins; OTHER-ADDRESS gives the changed address.
    send(server.other, from,
         answer_to(request, {stun::MappedAddress{ta("192.0.2.7", 4000)}, stun::XorMappedAddress{ta("192.0.2.8", 5000)},
                             stun::OtherAddress{ta("192.0.2.9", 3479)}}));
  });
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->mapped_socket_addr, udp::endpoint(asio::ip::make_address("192.0.2.7"), 4000));
  EXPECT_EQ(got->changed_socket_addr, udp::endpoint(asio::ip::make_address("192.0.2.9"), 3479));
  EXPECT_EQ(got->recv_from_addr, server.other.local_endpoint());
  EXPECT_EQ(got->stun_server_addr, server.address());
  EXPECT_EQ(got->local_addr, socket->local_endpoint());
  EXPECT_TRUE(got->real_port_changed);
  EXPECT_FALSE(got->real_ip_changed);
  EXPECT_TRUE(got->change_port);
}

TEST_F(Fixture, AnswerWithoutMappedAddressIsAcceptedFromTheServer) {
  StunSocketHub hub(socket, clock);
  auto client = hub.new_client(server.address());
  auto got = ask(client, false, false, [&] {
    auto [request, from] = server.take_request();
    send(server.main, from, answer_to(request, {stun::XorMappedAddress2{ta("192.0.2.1", 1)}}));
  });
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_FALSE(got->mapped_socket_addr);  // the 0x8020 form is not a mapped address here
  EXPECT_FALSE(got->real_port_changed);
  EXPECT_FALSE(got->real_ip_changed);
}

TEST_F(Fixture, StrayDatagramsAreIgnoredAndCounted) {
  StunSocketHub hub(socket, clock);
  auto client = hub.new_client(server.address());
  auto got = ask(client, false, false, [&] {
    auto [request, from] = server.take_request();
    // A plain request's answer from another port or address is not the server's: ignored, counted.
    send(server.other, from, answer_to(request, {stun::XorMappedAddress{ta("198.51.100.66", 6)}}));
    send(server.stranger, from, answer_to(request, {stun::XorMappedAddress{ta("198.51.100.66", 6)}}));
    // Junk of 19 bytes, a 20-byte header with a wrong cookie, an error answer and a request with our number.
    std::vector<std::uint8_t> junk(19, 0);
    server.main.send_to(asio::buffer(junk), from);
    auto bad_cookie = *stun::encode_stun_message(answer_to(request, {}));
    bad_cookie[4] ^= 0xFF;
    server.main.send_to(asio::buffer(bad_cookie), from);
    send(server.main, from, answer_to(request, {}, stun::StunMessageClass::ErrorResponse));
    send(server.main, from, answer_to(request, {}, stun::StunMessageClass::Request));
    // Then the real answer.
    send(server.main, from, answer_to(request, {stun::XorMappedAddress{ta("192.0.2.44", 44)}}));
  });
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->mapped_socket_addr, udp::endpoint(asio::ip::make_address("192.0.2.44"), 44));
  EXPECT_EQ(client.ignored().wrong_source.load(), 2u);
  EXPECT_EQ(client.ignored().undecodable.load(), 1u);
}

TEST_F(Fixture, EachClientOfAHubTakesOnlyItsOwnNumbers) {
  StunSocketHub hub(socket, clock);
  auto first = hub.new_client(server.address());
  auto second = hub.new_client(server.address());
  std::optional<velmora::Result<BindRequestResponse, common::CommonError>> a, b;
  auto ask_first = [&]() -> asio::awaitable<void> { a = co_await first.bind_request(false, false); };
  auto ask_second = [&]() -> asio::awaitable<void> { b = co_await second.bind_request(false, false); };
  asio::co_spawn(io, ask_first(), asio::detached);
  asio::co_spawn(io, ask_second(), asio::detached);
  for (int i = 0; i < 100 && io.poll() > 0;) ++i;
  std::vector<std::pair<stun::StunMessage, udp::endpoint>> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(server.take_request());
  // Answer the last request (the second client's) first with port 2, then the first's with port 1.
  send(server.main, requests[3].second, answer_to(requests[3].first, {stun::XorMappedAddress{ta("192.0.2.2", 2)}}));
  send(server.main, requests[0].second, answer_to(requests[0].first, {stun::XorMappedAddress{ta("192.0.2.1", 1)}}));
  velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
    while (!a || !b) co_await clock.sleep_for(std::chrono::milliseconds(1));
  }(), {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ((*a)->mapped_socket_addr->port(), 1);
  EXPECT_EQ((*b)->mapped_socket_addr->port(), 2);
}

TEST_F(Fixture, SilentServerTimesOutAfterTwoRequestsWithTwoNumbers) {
  StunSocketHub hub(socket, clock);
  auto client = hub.new_client(server.address());
  const auto start = clock.now();
  std::vector<stun::StunMessage> seen;
  auto got = ask(client, false, false, [&] {
    seen.push_back(server.take_request().first);
    seen.push_back(server.take_request().first);
  });
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().get<common::CommonError::Timeout>(), nullptr) << got.error().debug();
  EXPECT_GE(clock.now() - start, kUdpStunResponseTimeout);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].transaction_id, seen[1].transaction_id);
  EXPECT_EQ(server.main.available(), 0u);  // no third copy
}

// Each wait gets its whole time-out, however the waits of a hub's clients follow and overlap each other: a request
// right after an answered one, a client whose wait began later than another's, and two calls on one client at
// once (they take turns: the second's answers are not taken by the first's wait).
TEST_F(Fixture, EveryWaitGetsItsWholeTimeOut) {
  StunSocketHub hub(socket, clock);
  auto first = hub.new_client(server.address());
  auto second = hub.new_client(server.address());
  const auto whole = std::chrono::duration_cast<velmora::async::Duration>(kUdpStunResponseTimeout);
  const auto step = std::chrono::milliseconds(1);  // how often the test's loop looks

  // Answered, then two seconds later a request nobody answers: it ends a whole time-out after it began.
  auto answered = ask(first, false, false, [&] {
    auto [request, from] = server.take_request();
    send(server.main, from, answer_to(request, {stun::XorMappedAddress{ta("192.0.2.1", 1)}}));
  });
  ASSERT_TRUE(answered) << answered.error().debug();
  clock.advance(std::chrono::seconds(2));
  while (server.main.available() > 0) server.take_request();  // the answered request's other copy
  auto start = clock.now();
  auto silent = ask(first, false, false, [&] {
    server.take_request();
    server.take_request();
  });
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().get<common::CommonError::Timeout>(), nullptr) << silent.error().debug();
  EXPECT_GE(clock.now() - start, whole);
  EXPECT_LE(clock.now() - start, whole + step);

  // Two clients waiting one second apart: the first's time-out leaves the second waiting for its own.
  std::optional<velmora::Result<BindRequestResponse, common::CommonError>> a, b;
  velmora::async::MonoTime a_end{}, b_end{};
  auto ask_first = [&]() -> asio::awaitable<void> {
    a = co_await first.bind_request(false, false);
    a_end = clock.now();
  };
  auto ask_second = [&]() -> asio::awaitable<void> {
    b = co_await second.bind_request(false, false);
    b_end = clock.now();
  };
  start = clock.now();
  velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, ask_first(), asio::detached);
    co_await clock.sleep_for(std::chrono::seconds(1));
    asio::co_spawn(io, ask_second(), asio::detached);
    while (!a || !b) co_await clock.sleep_for(step);
  }(), {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->error().get<common::CommonError::Timeout>(), nullptr);
  EXPECT_NE(b->error().get<common::CommonError::Timeout>(), nullptr);
  EXPECT_EQ(a_end - start, whole);
  EXPECT_EQ(b_end - start, whole + std::chrono::seconds(1));
  for (int i = 0; i < 4; ++i) server.take_request();

  // Two calls on one client at once: each is answered (the answers in the order the requests came).
  a.reset();
  b.reset();
  asio::co_spawn(io, ask_first(), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { b = co_await first.bind_request(false, false); }(),
                 asio::detached);
  for (int i = 0; i < 100 && io.poll() > 0;) ++i;
  std::uint16_t port = 1;
  for (int turn = 0; turn < 2; ++turn) {
    auto [request, from] = server.take_request();
    server.take_request();
    send(server.main, from, answer_to(request, {stun::XorMappedAddress{ta("192.0.2.3", port++)}}));
    for (int i = 0; i < 100 && io.poll() > 0;) ++i;
  }
  velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
    while (!a || !b) co_await clock.sleep_for(step);
  }(), {.after_done = velmora::testing::AfterDone::Stop, .when_idle = velmora::testing::advance_when_idle(clock)});
  ASSERT_TRUE(*a && *b) << (*a ? std::string() : a->error().debug()) << (*b ? std::string() : b->error().debug());
  EXPECT_EQ((*a)->mapped_socket_addr->port(), 1);
  EXPECT_EQ((*b)->mapped_socket_addr->port(), 2);
}

TEST(UdpStunClientRules, AnswerSourcesAndIds) {
  const udp::endpoint server(asio::ip::make_address("192.0.2.1"), 3478);
  const udp::endpoint other_port(asio::ip::make_address("192.0.2.1"), 3479);
  const udp::endpoint other_ip(asio::ip::make_address("192.0.2.2"), 3479);
  struct Case {
    udp::endpoint from;
    bool change_ip, change_port, allowed;
  };
  for (const auto& c : std::vector<Case>{{server, false, false, true},
                                         {other_port, false, false, false},
                                         {other_ip, false, false, false},
                                         {other_port, false, true, true},
                                         {other_ip, false, true, false},
                                         {other_ip, true, true, true},
                                         {other_ip, true, false, true}}) {
    EXPECT_EQ(answer_source_allowed(server, c.from, c.change_ip, c.change_port), c.allowed)
        << c.from << " " << c.change_ip << c.change_port;
  }
  const auto id = udp_transaction_id(0x01020304);
  EXPECT_TRUE(stun::has_transaction_marker(id));
  EXPECT_EQ(velmora::load_le32(id.data() + 8), 0x01020304u);
  EXPECT_EQ(velmora::load_be32(id.data() + 4), 0u);
  EXPECT_EQ(latency_micros(std::chrono::nanoseconds(2'500'000'999)), 2'500'000u);
  EXPECT_EQ(latency_micros(std::chrono::nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace tarnwick::stun_client
