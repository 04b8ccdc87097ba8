// The session filter's receive side over a ring: it decrypts with whatever session the slot holds when a packet
// arrives, from the first one set after the stream was built to each that replaces it, and passes packets in
// clear while the slot is empty.
#include <gtest/gtest.h>

#include "tarnwick/peers/session_filter.hpp"
#include "tarnwick/tunnel/framed.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/settle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::peers {
namespace {

constexpr std::uint32_t kMe = 1;
constexpr std::uint32_t kPeer = 2;

tunnel::ZCPacket from_peer(std::string_view text) {
  auto packet = tunnel::ZCPacket::from_payload(text);
  packet.fill_peer_manager_header(kPeer, kMe, tunnel::PacketType::Data);
  return packet;
}

std::string header_text_of(const tunnel::ZCPacket& p) {
  auto b = p.payload();
  auto h = p.peer_manager_header().value();
  return std::string(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(h.len, b.size()));
}

PeerSessionPtr session_with(std::uint8_t key_byte) {
  RootKey root{};
  root.fill(key_byte);
  return std::make_shared<PeerSession>(kPeer, std::nullopt, root, 1, 0, "aes-gcm", "aes-gcm",
                                       velmora::async::real_clock());
}

TEST(SessionFilter, TheReaderDecryptsWithTheSessionTheSlotHoldsNowThroughEveryChange) {
  auto [near_end, far_end] = tunnel::create_ring_tunnel_pair();
  auto state = std::make_shared<SessionFilterState>(kMe, true);
  state->set_peer_id(kPeer);
  auto [stream, sink] = near_end->split();
  auto [filtered, filtered_sink] = make_session_filter(std::move(stream), std::move(sink), state);
  auto [far_stream, far_sink] = far_end->split();
  const PeerSessionPtr first = session_with(0x11);
  const PeerSessionPtr second = session_with(0x22);

  // Which session the slot gets before the step (keep: unchanged), what the peer seals its packet with (none: in
  // clear), and whether the packet comes out.
  enum class Slot { Keep, First, Second, Empty };
  struct Step {
    Slot slot;
    PeerSession* sealed_by;
    bool delivered;
  };
  const Step steps[] = {
      {Slot::Keep, nullptr, true},           // no session yet: in clear
      {Slot::First, first.get(), true},      // the session set after the stream was built
      {Slot::Keep, nullptr, false},          // a packet in clear no longer passes
      {Slot::Second, first.get(), false},    // replaced: the first session's packets are refused
      {Slot::Keep, second.get(), true},
      {Slot::Empty, nullptr, true},          // emptied: in clear again
  };
  std::uint64_t refused = 0;
  int index = 0;
  for (const Step& step : steps) {
    switch (step.slot) {
      case Slot::Keep: break;
      case Slot::First: state->set_session(first); break;
      case Slot::Second: state->set_session(second); break;
      case Slot::Empty: state->set_session(nullptr); break;
    }
    const std::string text = "packet " + std::to_string(index);
    auto packet = from_peer(text);
    if (step.sealed_by) {
      ASSERT_TRUE(step.sealed_by->encrypt_packet(direction_of(kPeer, kMe), packet));
    }
    ASSERT_TRUE(far_sink->push(std::move(packet)));
    auto out = filtered->try_next();
    EXPECT_EQ(out.has_value(), step.delivered) << index;
    if (out) {
      EXPECT_EQ(header_text_of(*out), text) << index;
    }
    if (!step.delivered) ++refused;
    EXPECT_EQ(state->drops.get(PeerConnDrop::DecryptFailed), refused) << index;
    ++index;
  }
}

// A packet handed to the waiting reader's plain reader passes the filter first: decrypted once on its way, or
// refused before the reader sees it. One the reader declines stays with the filter, already decrypted, and is the
// next the reader takes (not decrypted a second time).
TEST(SessionFilter, AHandedPacketPassesTheFilterOnceOnItsWayToThePlainReader) {
  using Took = tunnel::PlainPacketReader::Took;
  struct Case {
    const char* name;
    bool sealed_by_the_session;  // else by another session: refused
    Took answer;
    bool plain_sees;
    int resumes;
    bool reader_takes;
  };
  const Case cases[] = {
      {"handled by the call", true, Took::Done, true, 0, false},
      {"declined", true, Took::Declined, true, 1, true},
      {"refused by the filter", false, Took::Done, false, 0, false},
  };
  struct Plain final : tunnel::PlainPacketReader {
    Took answer = Took::Done;
    std::vector<std::string> seen;
    Took take(tunnel::ZCPacket& packet) override {
      seen.push_back(header_text_of(packet));
      return answer;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto incoming = tunnel::RingTunnel::create();
    auto outgoing = tunnel::RingTunnel::create();
    tunnel::RingSink far_sink(incoming);
    auto state = std::make_shared<SessionFilterState>(kMe, true);
    state->set_peer_id(kPeer);
    const PeerSessionPtr session = session_with(0x11);
    const PeerSessionPtr other = session_with(0x22);
    state->set_session(session);
    auto [filtered, filtered_sink] = make_session_filter(std::make_unique<tunnel::RingStream>(incoming),
                                                         std::make_unique<tunnel::RingSink>(outgoing), state);
    Plain plain;
    plain.answer = c.answer;
    ASSERT_TRUE(filtered->offer_plain_reader(&plain, io.get_executor()));
    int resumes = 0;
    std::vector<std::string> read;
    auto reading = velmora::async::spawn(io, [](tunnel::ZCPacketStream& s, int& woken,
                                                std::vector<std::string>& out) -> boost::asio::awaitable<void> {
      for (;;) {
        if (auto held = s.try_next()) {
          out.push_back(header_text_of(*held));
          continue;
        }
        auto readable = s.wait_readable();
        if (!readable) co_return;
        co_await std::move(*readable);
        ++woken;
      }
    }(*filtered, resumes, read));
    velmora::testing::settle(io);
    auto packet = from_peer("lone");
    ASSERT_TRUE((c.sealed_by_the_session ? session : other)->encrypt_packet(direction_of(kPeer, kMe), packet));
    auto pushing = [&]() -> boost::asio::awaitable<void> {
      tunnel::RingReaderWake wake(tunnel::RingReaderWake::Hand::ToPlainReader);
      EXPECT_TRUE(far_sink.push(std::move(packet), wake));
      wake.resume_in_place();
      co_return;
    };
    boost::asio::co_spawn(io, pushing(), boost::asio::detached);
    velmora::testing::settle(io);
    EXPECT_EQ(plain.seen, c.plain_sees ? std::vector<std::string>{"lone"} : std::vector<std::string>{});
    EXPECT_EQ(resumes, c.resumes);
    EXPECT_EQ(read, c.reader_takes ? std::vector<std::string>{"lone"} : std::vector<std::string>{});
    EXPECT_EQ(state->drops.get(PeerConnDrop::DecryptFailed), c.sealed_by_the_session ? 0u : 1u);
    filtered->offer_plain_reader(nullptr, {});
    far_sink = tunnel::RingSink(tunnel::RingTunnel::create());  // the writer goes: the reader ends
    velmora::testing::settle(io);
    EXPECT_TRUE(reading.is_finished());
  }
}


// A direct write seals the packet once, whether the socket takes it now or it has to wait for a flush: a refused
// packet cannot go back to a caller who would send it the usual way and seal it again. A packet the filter drops
// is gone either way and counted.
TEST(SessionFilter, ADirectWriteSealsThePacketOnceWhicheverWayItLeaves) {
  using WriteNow = tunnel::ZCPacketSink::WriteNow;
  struct Inner final : tunnel::ZCPacketSink {
    WriteNow answer = WriteNow::Written;
    std::vector<tunnel::ZCPacket> written, pushed;
    boost::asio::awaitable<tunnel::VoidResult> wait_ready() override { co_return tunnel::VoidResult{}; }
    bool ready_now() override { return true; }
    tunnel::VoidResult push(tunnel::ZCPacket packet) override {
      pushed.push_back(std::move(packet));
      return {};
    }
    tunnel::TunnelResult<WriteNow> write_now(tunnel::ZCPacket& packet) override {
      if (answer == WriteNow::Written) written.push_back(std::move(packet));
      return answer;
    }
    boost::asio::awaitable<tunnel::VoidResult> flush() override { co_return tunnel::VoidResult{}; }
    boost::asio::awaitable<tunnel::VoidResult> close() override { co_return tunnel::VoidResult{}; }
  };
  struct Case {
    const char* name;
    WriteNow socket_answer;
    std::size_t body;  // bytes of payload; over the frame limit: dropped
    WriteNow result;
    int written, pushed;
  };
  const Case cases[] = {
      {"taken now", WriteNow::Written, 10, WriteNow::Written, 1, 0},
      {"socket full", WriteNow::Refused, 10, WriteNow::Queued, 0, 1},
      {"oversized", WriteNow::Written, 3000, WriteNow::Written, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<SessionFilterState>(kMe, true);
    state->set_peer_id(kPeer);
    state->frame_limit = tunnel::kTcpFrameLimit;
    const PeerSessionPtr session = session_with(0x11);
    state->set_session(session);
    auto inner = std::make_unique<Inner>();
    Inner& seen = *inner;
    seen.answer = c.socket_answer;
    auto [stream, sink] = make_session_filter(std::make_unique<tunnel::RingStream>(tunnel::RingTunnel::create()),
                                              std::move(inner), state);
    const std::string text(c.body, 'q');
    auto packet = tunnel::ZCPacket::from_payload(text);
    packet.fill_peer_manager_header(kMe, kPeer, tunnel::PacketType::Data);
    auto result = sink->write_now(packet);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(seen.written.size(), static_cast<std::size_t>(c.written));
    EXPECT_EQ(seen.pushed.size(), static_cast<std::size_t>(c.pushed));
    EXPECT_EQ(state->drops.get(PeerConnDrop::Oversized), c.written + c.pushed == 0 ? 1u : 0u);
    for (auto* out : {&seen.written, &seen.pushed}) {
      for (auto& sent : *out) {
        EXPECT_NE(header_text_of(sent), text);  // sealed
        ASSERT_TRUE(session->decrypt_packet(direction_of(kMe, kPeer), sent));
        EXPECT_EQ(header_text_of(sent), text);  // and only once
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::peers
