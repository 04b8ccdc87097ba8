// Stacks joined by their packet queues, in one process: byte streams both ways, half-close, resets, the bounds,
// stacks sharing one address, and what the input check lets through.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "tarnwick/gateway/stack_input_check.hpp"
#include "tarnwick/gateway/stack_net.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/run_coro.hpp"
#include "tcp_sum_check.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;

std::shared_ptr<StackNet> make_stack(const char* address, StackConfig config = {}) {
  config.address = asio::ip::make_address_v4(address);
  auto stack = StackNet::create(config);
  if (!stack) throw std::runtime_error("stack: " + stack.error().message);
  return std::move(stack).value();
}

// Carries what `from` emits into `to`, optionally keeping a copy of each packet. With `owner`, each packet's buffer
// goes back to its stack scribbled over (all its capacity), every seventh swapped for a small one, so the stack
// fills stale buffers of every size; every other packet's buffer goes back in a group of three at once.
asio::awaitable<void> pump(velmora::async::Receiver<Packet> from, std::shared_ptr<StackNet> to,
                           std::vector<Packet>* seen = nullptr, std::shared_ptr<StackNet> owner = nullptr) {
  std::size_t count = 0;
  std::vector<Packet> group;
  for (;;) {
    auto packet = co_await from.recv();
    if (!packet) co_return;
    if (seen != nullptr) seen->push_back(packet.value());
    to->push_packet(packet.value());
    if (owner) {
      Packet used = std::move(packet).value();
      used.assign(used.capacity(), 0xEE);
      if (++count % 7 == 0) used = Packet(40, 0xEE);
      if (count % 2 == 0) {
        owner->recycle(std::move(used));
        continue;
      }
      group.push_back(std::move(used));
      if (group.size() == 3) {
        owner->recycle(group);
        group.clear();
      }
    }
  }
}

// Whether `packet` is one whole IPv4 datagram: its length is the header's total length and the header sums right.
bool whole_ipv4(const Packet& packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  const std::size_t ihl = (packet[0] & 0x0Fu) * 4u;
  if (packet.size() != ((std::size_t{packet[2]} << 8) | packet[3]) || ihl < 20 || ihl > packet.size()) return false;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ihl; i += 2) sum += (std::uint32_t{packet[i]} << 8) | packet[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// The shift of a TCP SYN's window scale option, or -1 without one.
int syn_window_scale(const Packet& packet) {
  const std::size_t ihl = (packet[0] & 0x0Fu) * 4u;
  const std::size_t end = ihl + (packet[ihl + 12] >> 4) * 4u;
  for (std::size_t at = ihl + 20; at + 1 < end;) {
    if (packet[at] == 0) break;
    if (packet[at] == 1) {
      ++at;
      continue;
    }
    if (packet[at] == 3 && packet[at + 1] == 3) return packet[at + 2];
    at += std::max<std::size_t>(packet[at + 1], 2);
  }
  return -1;
}

struct Joined {
  std::shared_ptr<StackNet> a;
  std::shared_ptr<StackNet> b;
  std::vector<Packet> from_a;
  velmora::async::TaskHandle<void> a_to_b;
  velmora::async::TaskHandle<void> b_to_a;

  Joined(asio::io_context& io, const char* address_a, const char* address_b, StackConfig config = {})
      : a(make_stack(address_a, config)), b(make_stack(address_b, config)) {
    a_to_b = velmora::async::spawn(io, pump(a->take_packets(), b, &from_a, a), "a to b");
    b_to_a = velmora::async::spawn(io, pump(b->take_packets(), a, nullptr, b), "b to a");
  }
};

// The pumps run for as long as their stacks: the test's coroutine alone decides when the test is done.
template <class T>
T run_test(asio::io_context& io, asio::awaitable<T> body) {
  return velmora::testing::run_coro(io, std::move(body), {.after_done = velmora::testing::AfterDone::Stop});
}

Packet pattern(std::size_t size, std::uint32_t seed) {
  Packet bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

asio::awaitable<Packet> read_to_end(StackTcpStream& stream) {
  Packet all;
  std::array<std::uint8_t, 7000> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) throw std::runtime_error("read: " + n.error().message);
    if (n.value() == 0) co_return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
}

TEST(StackNetTest, TheStackLibraryCallsThisProgramsHooks) {
  auto bound = check_stack_hooks();
  EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
}

TEST(StackNetTest, BytesCrossBothWaysWithAHalfCloseEachWay) {
  asio::io_context io;
  // The window, and the scale shift its SYN must offer (the library's own 1 up to 131070 bytes).
  const std::pair<std::uint32_t, int> cases[] = {{16384u, 1}, {131072u, 2}, {1u << 20, 5}};
  for (const auto& [window, shift] : cases) {
    SCOPED_TRACE(window);
    StackConfig config;
    config.tcp = {window, window};
    Joined net(io, "10.77.0.1", "10.77.0.2", config);
    const Packet upload = pattern(3 << 20, 1);
    const Packet download = pattern((2 << 20) + 17, 2);
    run_test(io, [&]() -> asio::awaitable<void> {
      auto listener = co_await net.b->tcp_bind(8080);
      EXPECT_TRUE(listener);
      // Named: the coroutine refers to the lambda's captures, which must outlive it.
      auto serve = [&]() -> asio::awaitable<void> {
        auto accepted = co_await listener.value().accept();
        EXPECT_TRUE(accepted);
        auto& stream = accepted.value();
        EXPECT_EQ(stream.peer().address.to_string(), "10.77.0.1");
        // The client's half-close ends this side's reading; this side still sends.
        auto got = co_await read_to_end(stream);
        EXPECT_TRUE(got == upload) << got.size();
        EXPECT_TRUE(co_await stream.write_all(download));
        EXPECT_TRUE(co_await stream.shutdown());
      };
      auto server = velmora::async::spawn(io, serve());
      auto client = co_await net.a->tcp_connect(asio::ip::make_address_v4("10.77.0.2"), 8080);
      EXPECT_TRUE(client) << (client ? "" : client.error().message);
      auto& stream = client.value();
      auto sent = co_await stream.write_all(upload);
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
      auto ended = co_await stream.shutdown();
      EXPECT_TRUE(ended) << (ended ? "" : ended.error().message);
      auto got = co_await read_to_end(stream);
      EXPECT_TRUE(got == download) << got.size();
      co_await server.join();
    }());
    // Both sides offer window scaling, so the window field is the window shifted by the SYN's scale option; the
    // SYN's checksum still sums right after its option was rewritten.
    std::uint32_t largest_window = 0;
    std::size_t broken = 0;
    int offered = -1;
    for (const auto& packet : net.from_a) {
      if (!whole_ipv4(packet)) {
        ++broken;
        continue;
      }
      const std::size_t ihl = (packet[0] & 0x0Fu) * 4;
      if (packet[9] != 6) continue;
      // Every segment's sum was taken as its payload was copied in.
      if (!test_support::tcp_checksum_right(packet)) ++broken;
      if ((packet[ihl + 13] & 0x02) != 0) {
        offered = syn_window_scale(packet);
        EXPECT_TRUE(test_support::tcp_checksum_right(packet));
        continue;
      }
      largest_window = std::max<std::uint32_t>(largest_window, (packet[ihl + 14] << 8) | packet[ihl + 15]);
    }
    EXPECT_EQ(offered, shift);
    EXPECT_EQ(largest_window, window >> shift);
    // Filled into handed-back buffers (the pumps hand every one back): nothing of an earlier packet stays.
    EXPECT_EQ(broken, 0u);
  }
}

// The receiving stack sums a segment as it copies it in and its check takes that sum: a segment damaged on the way
// (a payload byte or the checksum field changed) is still dropped, and the right copy that follows is taken.
TEST(StackNetTest, ADamagedSegmentIsDroppedAndItsRightCopyTaken) {
  asio::io_context io;
  auto a = make_stack("10.77.11.1");
  auto b = make_stack("10.77.11.2");
  std::size_t damaged = 0;
  // Every data segment from a goes first damaged (a byte near its end, past any 32-byte block, or one inside the
  // payload's blocks, or the checksum field), then as it was.
  auto damaging_pump = [&](velmora::async::Receiver<Packet> from, std::shared_ptr<StackNet> to) -> asio::awaitable<void> {
    for (;;) {
      auto packet = co_await from.recv();
      if (!packet) co_return;
      const Packet& p = packet.value();
      const std::size_t ihl = (p[0] & 0x0Fu) * 4;
      const std::size_t data_at = ihl + (p[ihl + 12] >> 4) * 4u;
      if (p[9] == 6 && p.size() > data_at) {
        Packet bad = p;
        const std::size_t where[] = {bad.size() - 1, data_at + (bad.size() - data_at) / 2, ihl + 16};
        bad[where[damaged % 3]] ^= 0x01;
        ++damaged;
        to->push_packet(bad);
      }
      to->push_packet(p);
    }
  };
  auto a_to_b = velmora::async::spawn(io, damaging_pump(a->take_packets(), b), "a to b");
  auto b_to_a = velmora::async::spawn(io, pump(b->take_packets(), a), "b to a");
  const Packet upload = pattern((256 << 10) + 7, 5);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await b->tcp_bind(82);
    EXPECT_TRUE(listener);
    auto serve = [&]() -> asio::awaitable<Packet> {
      auto accepted = co_await listener.value().accept();
      EXPECT_TRUE(accepted);
      auto got = co_await read_to_end(accepted.value());
      EXPECT_TRUE(co_await accepted.value().shutdown());
      co_return got;
    };
    auto server = velmora::async::spawn(io, serve());
    auto client = co_await a->tcp_connect(b->address(), 82);
    EXPECT_TRUE(client);
    // Lone small segments first, then full ones.
    std::size_t at = 0;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{33}, std::size_t{100}, upload.size() - 134}) {
      auto written = co_await client.value().write_all(std::span<const std::uint8_t>(upload).subspan(at, piece));
      EXPECT_TRUE(written) << (written ? "" : written.error().message);
      at += piece;
    }
    auto ended = co_await client.value().shutdown();
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().message);
    EXPECT_TRUE((co_await read_to_end(client.value())).empty());
    auto got = co_await server.join();
    EXPECT_TRUE(got && got.value() == upload);
  }());
  EXPECT_GT(damaged, 100u);
}

TEST(StackNetTest, DroppingAStreamResetsItsPeer) {
  asio::io_context io;
  Joined net(io, "10.77.1.1", "10.77.1.2");
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(0);
    EXPECT_TRUE(listener);
    EXPECT_EQ(listener.value().port(), 10001);
    auto client = co_await net.a->tcp_connect(net.b->address(), listener.value().port());
    EXPECT_TRUE(client);
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(accepted);
    { auto doomed = std::move(client).value(); }
    std::array<std::uint8_t, 100> buffer{};
    auto read = co_await accepted.value().read_some(buffer);
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().code, StackErrc::reset);
    }
    auto written = co_await accepted.value().write_some(buffer);
    EXPECT_FALSE(written);
  }());
}

TEST(StackNetTest, AConnectToAClosedPortFailsWithTheReset) {
  asio::io_context io;
  Joined net(io, "10.77.2.1", "10.77.2.2");
  run_test(io, [&]() -> asio::awaitable<void> {
    auto client = co_await net.a->tcp_connect(net.b->address(), 9);
    EXPECT_FALSE(client);
    if (!client) {
      EXPECT_EQ(client.error().code, StackErrc::reset);
    }
    auto unaddressable = co_await net.a->tcp_connect(net.b->address(), 0);
    EXPECT_FALSE(unaddressable);
    if (!unaddressable) {
      EXPECT_EQ(unaddressable.error().code, StackErrc::unaddressable);
    }
  }());
}

// The TCP flags and payload length of an IPv4/TCP packet.
std::pair<std::uint8_t, std::size_t> tcp_flags_and_payload(const Packet& packet) {
  const std::size_t ihl = (packet[0] & 0x0Fu) * 4u;
  const std::size_t header = (packet[ihl + 12] >> 4) * 4u;
  const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
  return {packet[ihl + 13], total - ihl - header};
}

TEST(StackNetTest, BytesWrittenBeforeTheHandshakeEndsLeaveWithItsLastAck) {
  asio::io_context io;
  Joined net(io, "10.77.2.1", "10.77.2.2");
  const Packet request = pattern(100, 3);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(7070);
    EXPECT_TRUE(listener);
    auto opened = co_await net.a->tcp_open(net.b->address(), 7070);
    EXPECT_TRUE(opened);
    auto& stream = opened.value();
    EXPECT_TRUE(co_await stream.write_all(request));
    auto ready = co_await stream.established();
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(accepted);
    std::array<std::uint8_t, 200> got{};
    auto n = co_await accepted.value().read_some(got);
    EXPECT_TRUE(n && n.value() == request.size() && std::equal(request.begin(), request.end(), got.begin()));
    // The SYN, then the bytes carrying the handshake's ACK: no bare ACK in between.
    EXPECT_GE(net.from_a.size(), 2u);
    if (net.from_a.size() >= 2) {
      EXPECT_EQ(tcp_flags_and_payload(net.from_a[0]).first & 0x12, 0x02);
      const auto [flags, payload] = tcp_flags_and_payload(net.from_a[1]);
      EXPECT_EQ(flags & 0x10, 0x10);
      EXPECT_EQ(payload, request.size());
    }
    // A stream from tcp_open to a closed port: the bytes go nowhere and the wait reports the reset.
    auto closed = co_await net.a->tcp_open(net.b->address(), 9);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(co_await closed.value().write_all(request));
    auto refused = co_await closed.value().established();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code, StackErrc::reset);
    }
  }());
}

TEST(StackNetTest, ACancelledReadEndsAndTheStreamStillWorks) {
  asio::io_context io;
  Joined net(io, "10.77.3.1", "10.77.3.2");
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(7);
    auto client = co_await net.a->tcp_connect(net.b->address(), 7);
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(client && accepted);
    std::array<std::uint8_t, 16> buffer{};
    auto read_once = [&]() -> asio::awaitable<void> {
      auto never = co_await accepted.value().read_some(buffer);
      EXPECT_FALSE(never);
      if (!never) {
        EXPECT_EQ(never.error().code, StackErrc::aborted);
      }
    };
    auto reader = velmora::async::spawn(io, read_once());
    co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
    reader.cancel();
    co_await reader.join();
    const Packet hello{'h', 'i'};
    EXPECT_TRUE(co_await client.value().write_all(hello));
    auto n = co_await accepted.value().read_some(buffer);
    EXPECT_TRUE(n && n.value() == 2);
  }());
}

TEST(StackNetTest, ConnectionsBeyondTheBoundAreRefused) {
  asio::io_context io;
  StackConfig config;
  config.max_connections = 3;  // the listener and two accepted
  Joined net(io, "10.77.4.1", "10.77.4.2", config);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(80);
    std::vector<StackTcpStream> kept;
    for (int i = 0; i < 2; ++i) {
      auto client = co_await net.a->tcp_connect(net.b->address(), 80);
      EXPECT_TRUE(client);
      if (client) kept.push_back(std::move(client).value());
    }
    // The client is established before the server takes the handshake's last ACK: the refusal is a reset.
    auto refused = co_await net.a->tcp_connect(net.b->address(), 80);
    EXPECT_TRUE(refused);
    std::array<std::uint8_t, 4> buffer{};
    auto read = co_await refused.value().read_some(buffer);
    EXPECT_FALSE(read);
    EXPECT_EQ(net.b->counters().connections_refused.load(), 1u);
    // A freed place takes the next one.
    auto first = co_await listener.value().accept();
    EXPECT_TRUE(first);
    { auto gone = std::move(first).value(); }
    co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
    auto again = co_await net.a->tcp_connect(net.b->address(), 80);
    EXPECT_TRUE(again);
  }());
}

// Two pairs of stacks with the same addresses and ports: each connection stays within its pair (one listener of
// the library serves both, the route lookup follows the stack at work).
TEST(StackNetTest, StacksWithOneAddressKeepTheirConnectionsApart) {
  asio::io_context io;
  Joined first(io, "10.77.5.1", "10.77.5.2");
  Joined second(io, "10.77.5.1", "10.77.5.2");
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listen_first = co_await first.b->tcp_bind(443);
    auto listen_second = co_await second.b->tcp_bind(443);
    EXPECT_TRUE(listen_first && listen_second);
    for (int round = 0; round < 2; ++round) {
      Joined& pair = round == 0 ? second : first;
      auto& listener = round == 0 ? listen_second.value() : listen_first.value();
      auto client = co_await pair.a->tcp_connect(pair.b->address(), 443, 5000);
      EXPECT_TRUE(client);
      auto accepted = co_await listener.accept();
      EXPECT_TRUE(accepted);
      const Packet word{static_cast<std::uint8_t>('0' + round)};
      EXPECT_TRUE(co_await client.value().write_all(word));
      std::array<std::uint8_t, 4> buffer{};
      auto n = co_await accepted.value().read_some(buffer);
      EXPECT_TRUE(n && n.value() == 1 && buffer[0] == word[0]);
    }
  }());
}

TEST(StackNetTest, InitialSequenceNumbersAreUnrelated) {
  asio::io_context io;
  Joined net(io, "10.77.6.1", "10.77.6.2");
  std::vector<std::uint32_t> sequence;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(22);
    for (std::uint16_t port = 40000; port < 40008; ++port) {
      auto client = co_await net.a->tcp_connect(net.b->address(), 22, port);
      EXPECT_TRUE(client);
      auto accepted = co_await listener.value().accept();
    }
  }());
  for (const auto& packet : net.from_a) {
    const std::size_t ihl = (packet[0] & 0x0Fu) * 4;
    if (packet[9] == 6 && packet[ihl + 13] == 0x02) {  // SYN alone
      sequence.push_back((std::uint32_t{packet[ihl + 4]} << 24) | (packet[ihl + 5] << 16) | (packet[ihl + 6] << 8) |
                         packet[ihl + 7]);
    }
  }
  ASSERT_EQ(sequence.size(), 8u);
  // A counter (the library's own numbers) moves by small steps from one connection to the next. Random numbers
  // land within 2^16 of the one before about once in 32,768 steps; within 2^24 it was once in 128, so two such
  // steps among seven failed this test about once in 800 runs.
  int close_steps = 0;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    const std::uint32_t step = sequence[i] - sequence[i - 1];
    if (step < (1u << 16) || step > ~std::uint32_t{0} - (1u << 16)) ++close_steps;
  }
  EXPECT_LE(close_steps, 1);
}

// A bare SYN from `source`:`port` to `destination`:`destination_port`, with both checksums right.
Packet syn_packet(std::uint32_t source, std::uint16_t port, std::uint32_t destination, std::uint16_t destination_port,
                  std::uint32_t sequence) {
  Packet p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
    p[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  }
  p[20] = static_cast<std::uint8_t>(port >> 8);
  p[21] = static_cast<std::uint8_t>(port);
  p[22] = static_cast<std::uint8_t>(destination_port >> 8);
  p[23] = static_cast<std::uint8_t>(destination_port);
  p[32] = 0x50;  // data offset 5
  p[33] = 0x02;  // SYN
  p[34] = 0xFF;  // window
  p[35] = 0xFF;
  auto sum = [](const std::uint8_t* bytes, std::size_t length, std::uint32_t start) {
    for (std::size_t i = 0; i + 1 < length; i += 2) start += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    while (start > 0xFFFF) start = (start & 0xFFFF) + (start >> 16);
    return start;
  };
  const std::uint32_t pseudo = sum(&p[12], 8, 6 + 20);
  const std::uint32_t tcp = ~sum(&p[20], 20, pseudo) & 0xFFFF;
  p[36] = static_cast<std::uint8_t>(tcp >> 8);
  p[37] = static_cast<std::uint8_t>(tcp);
  const std::uint32_t ip = ~sum(p.data(), 20, 0) & 0xFFFF;
  p[10] = static_cast<std::uint8_t>(ip >> 8);
  p[11] = static_cast<std::uint8_t>(ip);
  return p;
}

// SYNs from sources that never answer fill the stack's handshakes; past the bound each new one drops the oldest, so
// a real client still connects and the stack holds no more handshakes than the bound.
TEST(StackNetTest, AFloodOfSynsDropsItsOldestHandshakesAndANewSourceStillConnects) {
  asio::io_context io;
  StackConfig config;
  config.max_half_open = 8;
  Joined net(io, "10.77.8.1", "10.77.8.2", config);
  const std::uint32_t b = net.b->address().to_uint();
  const std::uint32_t flood_source = asio::ip::make_address_v4("10.99.0.0").to_uint();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(80);
    EXPECT_TRUE(listener);
    for (std::uint32_t i = 1; i <= 50; ++i) {
      EXPECT_TRUE(net.b->push_packet(syn_packet(flood_source + i, 1000, b, 80, i * 7919)));
    }
    // The last one again: a retransmission belongs to its handshake and drops nothing.
    EXPECT_TRUE(net.b->push_packet(syn_packet(flood_source + 50, 1000, b, 80, 50 * 7919)));
    auto client = co_await net.a->tcp_connect(net.b->address(), 80);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(accepted);
    if (accepted) {
      EXPECT_EQ(accepted.value().peer().address, net.a->address());
    }
    // 50 flood SYNs into 8 places, then the client's.
    EXPECT_EQ(net.b->counters().half_open_dropped.load(), 50u - 8u + 1u);
  }());
}

// A connect's steps resume their caller behind the packets their jobs made: the stack's owner takes the SYN before
// tcp_open's caller goes on, and the handshake's ACK before established()'s, so the peer gets them a turn earlier.
TEST(StackNetTest, AConnectsPacketsReachTheOwnerBeforeItsStepsResume) {
  asio::io_context io;
  Joined net(io, "10.77.2.1", "10.77.2.2");
  const Packet request = pattern(100, 5);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(7071);
    EXPECT_TRUE(listener);
    auto opened = co_await net.a->tcp_open(net.b->address(), 7071);
    EXPECT_TRUE(opened);
    EXPECT_EQ(net.from_a.size(), 1u);
    if (!net.from_a.empty()) {
      EXPECT_EQ(tcp_flags_and_payload(net.from_a[0]).first & 0x12, 0x02);
    }
    auto ready = co_await opened.value().established();
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
    EXPECT_EQ(net.from_a.size(), 2u);
    if (net.from_a.size() >= 2) {
      const auto [flags, payload] = tcp_flags_and_payload(net.from_a[1]);
      EXPECT_EQ(flags & 0x12, 0x10);
      EXPECT_EQ(payload, 0u);
    }
    // The stream works as any other.
    EXPECT_TRUE(co_await opened.value().write_all(request));
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(accepted);
    std::array<std::uint8_t, 200> got{};
    auto n = co_await accepted.value().read_some(got);
    EXPECT_TRUE(n && n.value() == request.size() && std::equal(request.begin(), request.end(), got.begin()));
  }());
}

// read_ready gives what read_some would give at once, and nothing while a read would wait: no bytes yet, then the
// bytes (taken, so the next call has none), then the peer's end.
TEST(StackNetTest, AReadyReadTakesWhatIsThereAndNothingOtherwise) {
  asio::io_context io;
  Joined net(io, "10.77.2.1", "10.77.2.2");
  const Packet request = pattern(300, 7);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(7072);
    EXPECT_TRUE(listener);
    auto client = co_await net.a->tcp_connect(net.b->address(), 7072);
    EXPECT_TRUE(client);
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(accepted);
    auto& server = accepted.value();
    std::array<std::uint8_t, 1000> got{};
    EXPECT_FALSE(server.read_ready(got).has_value());
    EXPECT_TRUE(co_await client.value().write_all(request));
    // The pumps carry the bytes over in later turns of the executor.
    auto executor = co_await asio::this_coro::executor;
    auto ready_after_turns = [&]() -> asio::awaitable<std::optional<StackResult<std::size_t>>> {
      for (int turn = 0; turn < 1000; ++turn) {
        if (auto now = server.read_ready(got)) co_return now;
        co_await asio::post(executor, asio::use_awaitable);
      }
      co_return std::nullopt;
    };
    auto bytes = co_await ready_after_turns();
    EXPECT_TRUE(bytes && *bytes && bytes->value() == request.size() &&
                std::equal(request.begin(), request.end(), got.begin()));
    EXPECT_FALSE(server.read_ready(got).has_value());
    EXPECT_TRUE(co_await client.value().shutdown());
    auto end = co_await ready_after_turns();
    EXPECT_TRUE(end && *end && end->value() == 0u);
  }());
}

// Packets pushed with more to follow wait for the rest of their burst: nothing of them is answered until the
// thread runs its held input, or pushes a packet without more to follow, and then one go answers them all, for
// every stack the thread held input of.
TEST(StackNetTest, HeldInputWaitsForTheEndOfItsBurstAndIsAnsweredAtOnce) {
  asio::io_context io;
  auto b = make_stack("10.77.10.2");
  auto c = make_stack("10.77.10.3");
  auto from_b = b->take_packets();
  auto from_c = c->take_packets();
  const std::uint32_t source = asio::ip::make_address_v4("10.99.1.0").to_uint();
  auto answered = [](velmora::async::Receiver<Packet>& out) {
    std::size_t syn_acks = 0;
    while (auto packet = out.try_recv()) {
      const Packet& p = packet.value();
      if (p.size() >= 40 && p[9] == 6 && p[33] == 0x12) ++syn_acks;
    }
    return syn_acks;
  };
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listen_b = co_await b->tcp_bind(80);
    auto listen_c = co_await c->tcp_bind(80);
    EXPECT_TRUE(listen_b && listen_c);
    std::uint32_t n = 0;
    for (; n < 3; ++n) EXPECT_TRUE(b->push_packet(syn_packet(source + n, 1000, b->address().to_uint(), 80, n), true));
    EXPECT_TRUE(c->push_packet(syn_packet(source + n, 1000, c->address().to_uint(), 80, n), true));
    ++n;
    EXPECT_EQ(answered(from_b), 0u);
    EXPECT_EQ(answered(from_c), 0u);
    run_held_stack_input();
    EXPECT_EQ(answered(from_b), 3u);
    EXPECT_EQ(answered(from_c), 1u);
    run_held_stack_input();  // nothing held: nothing runs
    // A packet without more to follow ends the burst: it and the held ones are answered.
    EXPECT_TRUE(c->push_packet(syn_packet(source + n, 1000, c->address().to_uint(), 80, n), true));
    ++n;
    EXPECT_TRUE(b->push_packet(syn_packet(source + n, 1000, b->address().to_uint(), 80, n), true));
    ++n;
    EXPECT_EQ(answered(from_b) + answered(from_c), 0u);
    EXPECT_TRUE(b->push_packet(syn_packet(source + n, 1000, b->address().to_uint(), 80, n)));
    EXPECT_EQ(answered(from_b), 2u);
    EXPECT_EQ(answered(from_c), 1u);
  }());
}

// The side that closes first keeps its end in TIME_WAIT (120 s). A peer whose next connection comes from the same
// port is served at once.
TEST(StackNetTest, APeerReusingItsPortDuringTimeWaitConnectsAgain) {
  asio::io_context io;
  Joined net(io, "10.77.9.1", "10.77.9.2");
  constexpr std::uint16_t kClientPort = 41000;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await net.b->tcp_bind(81);
    EXPECT_TRUE(listener);
    auto serve_first = [&]() -> asio::awaitable<void> {
      auto accepted = co_await listener.value().accept();
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(co_await accepted.value().shutdown());  // the server's FIN first
      auto rest = co_await read_to_end(accepted.value());
      EXPECT_TRUE(rest.empty());
    };
    auto server = velmora::async::spawn(io, serve_first());
    {
      auto client = co_await net.a->tcp_connect(net.b->address(), 81, kClientPort);
      EXPECT_TRUE(client);
      auto got = co_await read_to_end(client.value());
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(co_await client.value().shutdown());
    }
    co_await server.join();
    EXPECT_EQ(net.b->counters().time_wait_reused.load(), 0u);

    // Without the reuse the SYN meets the old connection: a reset, or ACKs until TIME_WAIT ends.
    auto connecting = net.a->tcp_connect(net.b->address(), 81, kClientPort);
    auto again = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(20),
                                                  std::move(connecting));
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_TRUE(again.value()) << (again.value() ? "" : again.value().error().message);
    auto accepted = co_await listener.value().accept();
    EXPECT_TRUE(accepted);
    if (!again.value() || !accepted) co_return;
    const Packet hello = pattern(3000, 9);
    EXPECT_TRUE(co_await again.value().value().write_all(hello));
    EXPECT_TRUE(co_await again.value().value().shutdown());
    auto got = co_await read_to_end(accepted.value());
    EXPECT_TRUE(got == hello);
    EXPECT_EQ(net.b->counters().time_wait_reused.load(), 1u);
  }());
}

// UDP between two stacks: datagrams of every size up to the longest a socket sends (past the MTU in fragments) come
// whole with their source; one longer than the reader's buffer is "truncated" and the next still comes; the receive
// queue's bound drops the rest; the refusals.
TEST(StackNetTest, UdpDatagramsCrossWholeWithTheirSourceAndTheBoundsHold) {
  asio::io_context io;
  Joined net(io, "10.77.10.1", "10.77.10.2");
  run_test(io, [&]() -> asio::awaitable<void> {
    auto server = co_await net.b->udp_bind(5353);
    auto client = co_await net.a->udp_bind(0);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    EXPECT_EQ(client.value().local().port, 10001);
    auto taken = co_await net.b->udp_bind(5353);
    EXPECT_FALSE(taken) << "one socket per port";

    struct Case {
      std::size_t size;
      std::size_t buffer;
      bool truncated;
    };
    const std::vector<Case> cases = {{0, 64, false},    {1, 64, false},      {1252, 1252, false},
                                     {2000, 1500, true}, {1253, 8192, false}, {8192, 8192, false},
                                     {5000, 8192, false}};
    std::vector<std::uint8_t> buffer(8192);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      const Packet sent = pattern(c.size, static_cast<std::uint32_t>(c.size));
      auto done = co_await client.value().send_to(sent, net.b->address(), 5353);
      EXPECT_TRUE(done);
      auto got = co_await server.value().recv_from(std::span<std::uint8_t>(buffer.data(), c.buffer));
      if (c.truncated) {
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_EQ(got.error().code, StackErrc::truncated);
        }
        continue;
      }
      EXPECT_TRUE(got) << (got ? "" : got.error().message);
      if (!got) continue;
      EXPECT_EQ(got.value().from.address, net.a->address());
      EXPECT_EQ(got.value().from.port, 10001);
      EXPECT_TRUE(Packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value().size)) == sent);
      // And back to where it came from.
      EXPECT_TRUE(co_await server.value().send_to(sent, got.value().from.address, got.value().from.port));
      auto echoed = co_await client.value().recv_from(buffer);
      EXPECT_TRUE(echoed && echoed.value().size == c.size);
    }

    // Refused before anything is sent.
    const Packet small = pattern(10, 1);
    auto no_port = co_await client.value().send_to(small, net.b->address(), 0);
    EXPECT_TRUE(!no_port && no_port.error().code == StackErrc::unaddressable);
    auto too_long = co_await client.value().send_to(pattern(8193, 2), net.b->address(), 5353);
    EXPECT_TRUE(!too_long && too_long.error().code == StackErrc::refused);

    // 40 datagrams unread: 32 wait (8192 bytes hold them), the rest are dropped and counted.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(co_await client.value().send_to(small, net.b->address(), 5353));
    // The last datagram's arrival is seen by a later one on another socket of the same stack: the stack thread
    // takes the packets in order.
    auto marker = co_await net.b->udp_bind(5354);
    EXPECT_TRUE(co_await client.value().send_to(small, net.b->address(), 5354));
    auto marked = co_await marker.value().recv_from(buffer);
    EXPECT_TRUE(marked);
    EXPECT_EQ(net.b->counters().udp_dropped_full.load(), 8u);
    for (int i = 0; i < 32; ++i) {
      auto got = co_await server.value().recv_from(buffer);
      EXPECT_TRUE(got && got.value().size == 10u);
    }

    // A port given up is free for the very next bind, with no turn of the executor between.
    { auto closing = std::move(server.value()); }
    auto again = co_await net.b->udp_bind(5353);
    EXPECT_TRUE(again) << (again ? "" : again.error().message);
  }());
}

TEST(StackNetTest, OnlyWellFormedPacketsForTheStackGetIn) {
  const std::uint32_t own = asio::ip::make_address_v4("10.77.7.1").to_uint();
  auto header = [](std::uint32_t source, std::uint32_t destination) {
    Packet p(20, 0);
    p[0] = 0x45;
    p[3] = 20;
    p[8] = 64;
    for (int i = 0; i < 4; ++i) {
      p[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
      p[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
    }
    return p;
  };
  const std::uint32_t peer = asio::ip::make_address_v4("192.168.9.9").to_uint();
  struct Case {
    const char* name;
    Packet packet;
    StackInputVerdict expected;
  };
  std::vector<Case> cases = {
      {"plain", header(peer, own), StackInputVerdict::accept},
      {"other destination", header(peer, own + 1), StackInputVerdict::not_for_stack},
      {"own source", header(own, own), StackInputVerdict::bad_source},
      {"unspecified source", header(0, own), StackInputVerdict::bad_source},
      {"broadcast source", header(0xFFFFFFFF, own), StackInputVerdict::bad_source},
      {"multicast source", header(0xE0000001, own), StackInputVerdict::bad_source},
      {"loopback source", header(0x7F000001, own), StackInputVerdict::bad_source},
      {"short", Packet(19, 0x45), StackInputVerdict::malformed},
  };
  auto with = [&](auto change) {
    Packet p = header(peer, own);
    change(p);
    return p;
  };
  cases.push_back({"IPv6", with([](Packet& p) { p[0] = 0x65; }), StackInputVerdict::malformed});
  cases.push_back({"IHL 4", with([](Packet& p) { p[0] = 0x44; }), StackInputVerdict::malformed});
  cases.push_back({"IHL past the end", with([](Packet& p) { p[0] = 0x46; }), StackInputVerdict::malformed});
  cases.push_back({"total length past the end", with([](Packet& p) { p[3] = 21; }), StackInputVerdict::malformed});
  cases.push_back({"total length below IHL", with([](Packet& p) { p[3] = 19; }), StackInputVerdict::malformed});
  cases.push_back({"padding after total length", with([](Packet& p) { p.resize(30); }), StackInputVerdict::accept});
  for (const auto& c : cases) EXPECT_EQ(check_stack_input(c.packet, own), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnwick::gateway
