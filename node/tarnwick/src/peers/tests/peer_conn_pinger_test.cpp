// The pinger of a connection against a peer the test scripts: the connection is handshaken the legacy way with a
// peer that is only the other end of a ring tunnel, then that peer answers the node's pings (or not, or wrongly)
// and sends other packets at given times, all on the manual clock. What is looked at is what the node shows: the
// connection closed or open, its loss rate and latency, and the pinger's log lines.
#include "peer_test_support.hpp"

#include <functional>
#include <map>

#include "tarnwick/proto/wire.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;

constexpr std::uint32_t kNode = 1;
constexpr std::uint32_t kPeer = 2;

tunnel::ZCPacket packet_of(std::uint32_t from, std::uint32_t to, tunnel::PacketType type, std::string_view payload) {
  auto packet = tunnel::ZCPacket::from_payload(payload);
  packet.fill_peer_manager_header(from, to, type);
  return packet;
}

std::string seq_bytes(std::uint32_t seq) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(seq >> (8 * i));
  return out;
}

// What the scripted peer sends back for the ping of `seq`.
using Answer = std::function<std::vector<tunnel::ZCPacket>(std::uint32_t seq)>;

std::vector<tunnel::ZCPacket> pong(std::uint32_t seq) {
  std::vector<tunnel::ZCPacket> out;
  out.push_back(packet_of(kNode, kPeer, tunnel::PacketType::Pong, seq_bytes(seq)));
  return out;
}

struct Expect {
  std::int64_t at_ms;
  bool open;
  std::optional<std::uint32_t> loss_percent;  // checked when given
};

struct PingerCase {
  const char* name;
  Answer answer;
  std::map<std::int64_t, std::string> data_at_ms;  // other packets from the peer, by time
  std::vector<Expect> expect;
  std::vector<std::string> failures;  // the ping results' errors, in order of arrival (empty: not checked)
};

struct Scripted {
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  Node a;
  PeerConnPtr conn;
  tunnel::StreamPtr peer_stream;
  tunnel::SinkPtr peer_sink;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> delivered;
  std::vector<std::uint32_t> pings;  // sequence numbers in the order the peer got them
  std::vector<std::size_t> ping_sizes;

  Scripted() : a((clock.attach(io), make_node({.peer_id = kNode, .secure = false}, clock))) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    conn = PeerConn::create(kNode, a.ctx, std::move(ta), std::nullopt, a.store, io.get_executor());
    auto [s, k] = tb->split();
    peer_stream = std::move(s);
    peer_sink = std::move(k);
  }
  ~Scripted() {
    conn.reset();
    clock.detach(io);
  }

  // The legacy exchange with the peer, answered by hand.
  void handshake() {
    auto result = std::make_shared<std::optional<CommonResult<void>>>();
    velmora::async::spawn_detached(
        io.get_executor(),
        [](PeerConnPtr c, std::shared_ptr<std::optional<CommonResult<void>>> out) -> awaitable<void> {
          out->emplace(co_await c->do_handshake_as_client());
        }(conn, result),
        "handshake");
    clock.run_until_idle();
    auto request = peer_stream->try_next();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->peer_manager_header()->packet_type, static_cast<std::uint8_t>(tunnel::PacketType::HandShake));
    peer_rpc::HandshakeRequest answer;
    answer.set_magic(kHandshakeMagic);
    answer.set_my_peer_id(kPeer);
    answer.set_version(1);
    answer.set_network_name("net");
    answer.set_network_secret_digest(std::string(32, '\0'));
    ASSERT_TRUE(peer_sink->push(packet_of(kPeer, 0, tunnel::PacketType::HandShake, proto::encode(answer))));
    clock.run_until_idle();
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(**result) << error_of(**result);
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(64);
    delivered.emplace(std::move(rx));
    conn->start_recv_loop(std::move(tx), nullptr);
    conn->start_pingpong([] { return false; });
  }

  // Moves the clock on in steps of 100 ms up to `until_ms`, answering pings and sending the timed packets.
  void run(const PingerCase& tc, std::int64_t& now_ms, std::int64_t until_ms) {
    while (now_ms < until_ms) {
      while (auto got = peer_stream->try_next()) {
        auto header = got->peer_manager_header();
        if (!header || header->packet_type != static_cast<std::uint8_t>(tunnel::PacketType::Ping)) continue;
        auto payload = got->payload();
        EXPECT_EQ(header->from_peer_id, kNode);
        EXPECT_EQ(header->to_peer_id, kPeer);
        EXPECT_EQ(header->len, 4u);
        std::uint32_t seq = 0;
        for (int i = 3; i >= 0; --i) seq = (seq << 8) | payload[i];
        pings.push_back(seq);
        ping_sizes.push_back(got->size());
        for (auto& answer : tc.answer(seq)) ASSERT_TRUE(peer_sink->push(std::move(answer)));
      }
      if (auto data = tc.data_at_ms.find(now_ms); data != tc.data_at_ms.end()) {
        ASSERT_TRUE(peer_sink->push(packet_of(kPeer, kNode, tunnel::PacketType::Data, data->second)));
      }
      clock.advance(std::chrono::milliseconds(100));
      now_ms += 100;
      while (delivered->try_recv()) {
      }
    }
  }
};

std::string failure_text(std::string text) { return "Err(" + wait_resp_error(std::move(text)).debug() + ")"; }

TEST(PeerConnPinger, ScriptedPeers) {
  const std::string timeout = failure_text("wait ping response timeout");
  const std::vector<PingerCase> cases = {
      // Nothing comes back: the fifth failed result in a row closes (results at 2, 3, 4, 5, 6 s: one ping a
      // second, since each ping is traffic out with nothing in).
      {"silent", [](std::uint32_t) { return std::vector<tunnel::ZCPacket>{}; }, {},
       {{5900, true, 100}, {6100, false, std::nullopt}}, {timeout, timeout, timeout, timeout, timeout}},
      // Four failures, then a data packet, then four more: still open; the fifth after the packet closes.
      {"a packet between failures", [](std::uint32_t) { return std::vector<tunnel::ZCPacket>{}; },
       {{5500, "still here"}},
       {{5900, true, 100}, {6100, true, 100}, {10900, true, 100}, {11100, false, std::nullopt}},
       {}},
      // Pongs that carry another number or fewer than four bytes do not end the wait: every ping fails after its
      // 2 s, but they are traffic from the peer, so the connection stays open.
      {"wrong and short pongs",
       [](std::uint32_t seq) {
         std::vector<tunnel::ZCPacket> out;
         out.push_back(packet_of(kNode, kPeer, tunnel::PacketType::Pong, seq_bytes(seq + 1)));
         out.push_back(packet_of(kNode, kPeer, tunnel::PacketType::Pong, seq_bytes(seq).substr(0, 3)));
         return out;
       },
       {}, {{20000, true, 100}}, {timeout, timeout, timeout}},
      // Ten other pongs before the right one: the ping's subscription lost three of the eight the channel keeps and
      // fails at once, without waiting for the rest of its 2 s.
      {"lagged",
       [](std::uint32_t seq) {
         std::vector<tunnel::ZCPacket> out;
         for (std::uint32_t i = 0; i < 10; ++i) {
           out.push_back(packet_of(kNode, kPeer, tunnel::PacketType::Pong, seq_bytes(seq + 1000 + i)));
         }
         out.push_back(packet_of(kNode, kPeer, tunnel::PacketType::Pong, seq_bytes(seq)));
         return out;
       },
       {}, {{300, true, 100}}, {failure_text("wait ping response error: Lagged(3)")}},
      // Pings 0 and 2 answered, 1 not: results 0 (ok), 2 (ok, at 3 s), 1 (failed, at 4 s) give 1 in 3.
      {"one of three lost",
       [](std::uint32_t seq) { return seq == 0 || seq == 2 ? pong(seq) : std::vector<tunnel::ZCPacket>{}; }, {},
       {{300, true, 0}, {3900, true, 0}, {4500, true, 33}}, {timeout}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::log::ScopedLogCapture capture;
    Scripted s;
    s.handshake();
    if (HasFatalFailure()) return;
    std::int64_t now = 0;
    for (const auto& e : tc.expect) {
      s.run(tc, now, e.at_ms);
      SCOPED_TRACE(e.at_ms);
      EXPECT_EQ(!s.conn->is_closed(), e.open);
      if (e.loss_percent) {
        EXPECT_EQ(s.conn->loss_rate_percent(), *e.loss_percent);
      }
    }
    ASSERT_FALSE(s.pings.empty());
    EXPECT_EQ(s.pings.front(), 0u);
    for (std::size_t i = 0; i < s.pings.size(); ++i) EXPECT_EQ(s.pings[i], i);
    for (std::size_t size : s.ping_sizes) EXPECT_EQ(size, 40u);
    std::vector<std::string> failures;
    for (const auto& r : capture.records()) {
      if (r.message == "pingpong task recv pingpong_once result" && r.field("ret").rfind("Err(", 0) == 0) {
        failures.push_back(r.field("ret"));
      }
    }
    if (!tc.failures.empty()) {
      ASSERT_GE(failures.size(), tc.failures.size());
      failures.resize(tc.failures.size());
      EXPECT_EQ(failures, tc.failures);
    }
    const bool closed = !tc.expect.back().open;
    EXPECT_EQ(capture.count(velmora::log::Level::Warn,
                            "pingpong loss too much pingpong packet and no other ingress packets, closing the "
                            "connection"),
              closed ? 1u : 0u);
    EXPECT_EQ(capture.count(velmora::log::Level::Warn, "pingpong task exit"), closed ? 1u : 0u);
    if (closed) {
      for (const auto& r : capture.records()) {
        if (r.message.rfind("pingpong loss too much", 0) == 0) {
          EXPECT_EQ(r.field("ret"), timeout);
          EXPECT_EQ(r.field("self"), "PeerConnPinger { my_peer_id: 1, peer_id: 2 }");
          EXPECT_EQ(r.field("loss_counter"), "5");
          EXPECT_EQ(r.field("last_rx_packets"), r.field("current_rx_packets"));
        }
        if (r.message == "pingpong task exit") {
          EXPECT_EQ(r.field("pingpong"), "PeerConnPinger { my_peer_id: 1, peer_id: 2 }");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::peers
