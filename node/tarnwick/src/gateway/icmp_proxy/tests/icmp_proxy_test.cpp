// The ICMP proxy with a raw socket on loopback (the kernel answers the pings) and scapy making the peers' requests
// and reading the answers back: forwarded and mapped pings, the local answer of a node without a device (a
// fragmented request and a fragmented answer too), what is handed on, the table's bound, replacement and expiry,
// and the answers' two ways into a send loop that waits with a plain taker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/gateway/icmp_proxy.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/setup_error.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using velmora::net::Ipv4Addr;
using namespace std::chrono_literals;

const Ipv4Addr kVirtual{{10, 144, 0, 1}};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<Bytes> request(const std::string& dst, int type, int id, int seq, int size, int frag = 0) {
  auto r = velmora::testing::run_oracle("icmp_packets.py", {"request", dst, std::to_string(type), std::to_string(id),
                                                            std::to_string(seq), std::to_string(size),
                                                            std::to_string(frag)});
  if (r.exit_code != 0) throw velmora::testing::TestSetupError("scapy request: " + r.err);
  std::vector<Bytes> out;
  for (const auto& line : lines_of(r.out)) out.push_back(from_hex(line));
  return out;
}

std::array<std::uint8_t, kIcmpPeerHeaderSize> header_from(std::uint32_t peer, std::uint8_t flags = 0,
                                                          std::uint8_t type = 1) {
  std::array<std::uint8_t, kIcmpPeerHeaderSize> h{};
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peer >> (8 * i));
  h[4] = 1;
  h[8] = type;
  h[9] = flags;
  return h;
}

struct Rig {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<IcmpProxy> proxy;
  std::optional<velmora::async::Receiver<IcmpReply>> replies;
  IcmpProxySettings settings{.enable_exit_node = true, .no_tun = true, .virtual_ipv4 = kVirtual};

  explicit Rig(IcmpProxyConfig config = {}, bool open_socket = true) {
    clock.attach(io);
    config.current_settings = [this](IcmpProxySettings& s) { s = settings; };
    auto contains = [](Ipv4Addr dst) -> std::optional<Ipv4Addr> {
      if (dst == Ipv4Addr{{10, 78, 0, 1}}) return Ipv4Addr{{127, 0, 0, 1}};
      return std::nullopt;
    };
    proxy = IcmpProxy::start(io.get_executor(), std::move(config), [] { return false; }, contains, clock, open_socket);
    replies.emplace(proxy->take_replies());
  }
  ~Rig() {
    proxy.reset();
    io.restart();
    io.poll();
    clock.detach(io);
  }
  std::vector<IcmpReply> collect(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::vector<IcmpReply> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(20ms);
      for (;;) {
        auto got = replies->try_recv();
        if (!got) break;
        out.push_back(std::move(got).value());
      }
    }
    return out;
  }
  void offer_all(const std::vector<Bytes>& packets, std::uint32_t peer = 7) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(proxy->offer_from_peer(header_from(peer), packets[i]), i + 1 == packets.size()) << i;
    }
  }
};

std::vector<std::string> scapy_read(const std::vector<IcmpReply>& replies) {
  std::string hex;
  for (const auto& r : replies) hex += to_hex(r.ip) + "\n";
  auto result = velmora::testing::run_oracle("icmp_packets.py", {"replies"}, hex);
  if (result.exit_code != 0) throw velmora::testing::TestSetupError("scapy replies: " + result.err);
  return lines_of(result.out);
}

TEST(IcmpProxyTest, PingsAreAnsweredFromTheAddressThePeerPinged) {
  Rig rig;
  ASSERT_TRUE(rig.proxy->has_socket()) << "a raw ICMP socket needs CAP_NET_RAW: " << rig.proxy->socket_error();
  struct Ping {
    std::string dst;
    std::uint8_t flags;
    int id, seq, size, frag;
    std::size_t pieces;  // of the answer
    bool forwarded;
    std::string source;  // of the answer
  };
  const Ping pings[] = {
      {"127.0.0.1", 4, 4660, 1, 56, 0, 1, true, "127.0.0.1"},   // an exit node's ping
      {"10.78.0.1", 0, 4660, 2, 56, 0, 1, true, "10.78.0.1"},   // mapped onto loopback
      {"10.78.0.1", 0, 4661, 3, 3000, 1480, 3, true, "10.78.0.1"},  // fragmented both ways
      {"10.144.0.1", 0, 77, 9, 0, 0, 1, false, "10.144.0.1"},   // the node's own address: answered here
      {"10.144.0.1", 0, 78, 10, 3000, 1480, 3, false, "10.144.0.1"},
  };
  for (const auto& p : pings) {
    SCOPED_TRACE(p.dst + " " + std::to_string(p.size));
    const auto forwarded_before = rig.proxy->counters().forwarded.load();
    const auto packets = request(p.dst, 8, p.id, p.seq, p.size, p.frag);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(rig.proxy->offer_from_peer(header_from(7, p.flags), packets[i]), i + 1 == packets.size()) << i;
    }
    const auto replies = rig.collect(p.pieces);
    ASSERT_EQ(replies.size(), p.pieces);
    EXPECT_EQ(rig.proxy->counters().forwarded - forwarded_before, p.forwarded ? 1u : 0u);
    for (const auto& r : replies) {
      EXPECT_EQ(r.to_peer_id, 7u);
      EXPECT_EQ(r.from_peer_id, 1u);
      EXPECT_EQ(r.no_proxy_mark, p.forwarded);
    }
    const auto read = scapy_read(replies);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], p.source + " 10.144.0.7 ok 0 0 " + std::to_string(p.id) + " " + std::to_string(p.seq) +
                           " ok ok " + std::to_string(p.size) + " " + std::to_string(p.pieces));
  }
  EXPECT_EQ(rig.proxy->entry_count(), 0u);  // each answered request left the table
}

// The program's send loop waits with a plain taker: a reply that has come by the time the request's send returns is
// handed to it on the offering stack, any other reaches the loop through the channel. Each reply arrives once,
// whichever way it took, with several requests outstanding at once.
TEST(IcmpProxyTest, EachReplyReachesAWaitingSendLoopOnceWhetherTakenInPlaceOrQueued) {
  Rig rig;
  ASSERT_TRUE(rig.proxy->has_socket()) << "a raw ICMP socket needs CAP_NET_RAW: " << rig.proxy->socket_error();
  struct Taker final : velmora::async::PlainTaker<IcmpReply> {
    std::vector<IcmpReply> taken;
    Took take(IcmpReply& reply) override {
      taken.push_back(std::move(reply));
      return Took::Done;
    }
  } taker;
  std::vector<IcmpReply> queued;
  auto loop = [&]() -> asio::awaitable<void> {
    velmora::async::PlainTakerOffer<IcmpReply> offer(*rig.replies, taker, rig.io.get_executor());
    for (;;) {
      auto got = rig.replies->try_recv();
      if (got) {
        queued.push_back(std::move(got).value());
        continue;
      }
      if (got.error().code == velmora::async::RecvErrc::closed) co_return;
      co_await rig.replies->wait_nonempty();
    }
  };
  asio::co_spawn(rig.io, loop(), asio::detached);
  constexpr int kPings = 6;
  for (int seq = 1; seq <= kPings; ++seq) {
    auto packets = request("127.0.0.1", 8, 4700, seq, 56);
    asio::post(rig.io, [&rig, packets = std::move(packets)] {
      EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7, 4), packets[0]));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (taker.taken.size() + queued.size() < kPings && std::chrono::steady_clock::now() < deadline) {
    rig.io.restart();
    rig.io.run_for(20ms);
  }
  std::vector<int> seen(kPings + 1, 0);
  for (const auto* list : {&taker.taken, &queued}) {
    for (const auto& reply : *list) {
      EXPECT_EQ(reply.to_peer_id, 7u);
      ASSERT_GE(reply.ip.size(), 28u);
      const int seq = (reply.ip[26] << 8) | reply.ip[27];
      ASSERT_TRUE(seq >= 1 && seq <= kPings) << seq;
      ++seen[static_cast<std::size_t>(seq)];
    }
  }
  for (int seq = 1; seq <= kPings; ++seq) EXPECT_EQ(seen[static_cast<std::size_t>(seq)], 1) << "sequence " << seq;
  EXPECT_EQ(rig.proxy->entry_count(), 0u);
  // The loop ends with the proxy's answers, before what it fills goes.
  rig.proxy.reset();
  rig.io.restart();
  rig.io.poll();
}

TEST(IcmpProxyTest, WhatIsNotAnEchoRequestForTheProxyIsHandedOn) {
  Rig rig({}, false);
  rig.settings.enable_exit_node = false;
  const auto echo = request("10.78.0.1", 8, 1, 1, 8)[0];
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), request("10.78.0.1", 3, 1, 1, 8)[0]));  // unreachable
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), request("10.78.0.1", 0, 1, 1, 8)[0]));  // a reply
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7, 8), echo));                              // no-proxy mark
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7, 0, 2), echo));                           // not data
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), request("10.79.0.1", 8, 1, 1, 8)[0]));  // not proxied
  Bytes short_message = echo;
  short_message[3] = 27;
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), short_message));
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), Bytes(19, 0x45)));
  // Without a socket a forwarded request is taken and lost (counted); the own address is still answered.
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), echo));
  EXPECT_EQ(rig.proxy->counters().send_failed, 1u);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request("10.144.0.1", 8, 5, 5, 8)[0]));
  EXPECT_EQ(rig.collect(1).size(), 1u);
}

TEST(IcmpProxyTest, TheTableIsBoundedReplacedAndExpires) {
  IcmpProxyConfig config;
  config.max_entries = 2;
  Rig rig(std::move(config), false);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request("10.78.0.1", 8, 1, 1, 8)[0]));
  // The same destination, identifier and sequence from another peer replaces the entry.
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(9), request("10.78.0.1", 8, 1, 1, 8)[0]));
  EXPECT_EQ(rig.proxy->counters().replaced, 1u);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request("10.78.0.1", 8, 1, 2, 8)[0]));
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request("10.78.0.1", 8, 1, 3, 8)[0]));
  EXPECT_EQ(rig.proxy->counters().entries_refused, 1u);
  EXPECT_EQ(rig.proxy->entry_count(), 2u);
  rig.clock.advance(19s);
  EXPECT_EQ(rig.proxy->entry_count(), 2u);
  rig.clock.advance(1s);
  EXPECT_EQ(rig.proxy->entry_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::gateway
