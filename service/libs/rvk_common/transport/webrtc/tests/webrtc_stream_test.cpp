// The message layer of a WebRTC stream over a data channel of the tests' own: fragments on the wire, the link
// state waits, the send gate and the three send limits on a manual clock, and the receive faults that close the
// peer connection.
#include "service/webrtc/webrtc_stream.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <deque>

#include "service/protocol/rendezvous.hpp"
#include "service/transport/key_exchange.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::webrtc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using transport::IoError;
using transport::IoErrorKind;
using velmora::Result;

// One direction of a data channel: whole messages in order.
struct Pipe {
  // The test or the fake writes through first, and the reading fake takes from second. The queue
  // is unbounded, so a test can put in a whole message's fragments before anything reads them.
  // Replacing first drops the old sender, and the reader then sees the end once the queued
  // messages are taken.
  std::pair<velmora::async::UnboundedSender<velmora::Bytes>, velmora::async::Receiver<velmora::Bytes>> queue =
      velmora::async::unbounded_channel<velmora::Bytes>();
};

// Reads come from in and writes go to out, with a copy of each finished write kept in written. The
// two switches below make a chosen write fail or hang.
class FakeRawChannel final : public RawDataChannel {
 public:
  FakeRawChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}

  // An ended queue and an empty message both come back as zero bytes, which the stream takes as
  // the end. A message longer than the buffer is already off the queue when the error is returned,
  // so it is lost rather than cut short; the 70,000-byte case below relies on that error.
  awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buffer) override {
    auto message = co_await in_->queue.second.recv();
    if (!message) co_return std::size_t{0};
    if (message->size() > buffer.size()) co_return velmora::err(IoError{IoErrorKind::Other, "message too long", 0});
    std::copy(message->begin(), message->end(), buffer.begin());
    co_return message->size();
  }

  awaitable<Result<void, IoError>> write(std::span<const std::uint8_t> message) override {
    // Counted before the failure and stall checks, so attempts that put nothing on the wire count
    // too.
    ++writes;
    if (fail_at_write && writes == *fail_at_write) {
      co_return velmora::err(IoError{IoErrorKind::BrokenPipe, "sctp write failed", 0});
    }
    // The wait comes before the recording, so a write stuck here shows up neither in written nor
    // at the peer. The tests do not notify it: a stalled send gets out only through its time
    // limit.
    if (stall_writes) co_await stalled.wait();
    // The span only views the sender's buffer, so the record and the queue each take their own
    // copy.
    written.emplace_back(message.begin(), message.end());
    (void)out_->queue.first.send(velmora::Bytes(message.begin(), message.end()));
    co_return Result<void, IoError>{};
  }

  std::vector<velmora::Bytes> written;
  std::size_t writes = 0;
  // Counts from one: 2 lets the first fragment through and fails the second.
  std::optional<std::size_t> fail_at_write;
  bool stall_writes = false;
  velmora::async::Notifier stalled;

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(std::shared_ptr<FakeRawChannel> raw) : raw_(std::move(raw)) {}
  // Hands out the same raw channel on each call; the counter lets a test see that the stream asked
  // only once.
  Result<std::shared_ptr<RawDataChannel>, IoError> detach() override {
    ++detaches;
    return std::shared_ptr<RawDataChannel>(raw_);
  }
  awaitable<Result<void, IoError>> close() override { co_return Result<void, IoError>{}; }
  int detaches = 0;

 private:
  std::shared_ptr<FakeRawChannel> raw_;
};

class FakePeer final : public PeerConnection {
 public:
  awaitable<Result<void, IoError>> close() override { co_return Result<void, IoError>{}; }
  void ignore_local_candidates() override {}
  // Nothing is closed here: the call is counted and the permit kept, which stands for a close that
  // is still running. The send gate stays taken until held is cleared. A null permit means the
  // close was not started by a send that owns the gate, and it leaves held unchanged.
  void close_in_background(std::shared_ptr<velmora::async::Semaphore::Permit> permit) override {
    ++closes;
    if (permit) held.push_back(std::move(permit));
  }
  int closes = 0;
  std::vector<std::shared_ptr<velmora::async::Semaphore::Permit>> held;  // until the "close" finishes
};

// Our stream on one end of a fake channel; the test plays the peer on the other end.
struct Rig {
  // A limit of 0 means that sends wait without end. The link starts as connecting, so sends and
  // reads wait until a test calls open() or stores a closed state.
  explicit Rig(std::uint64_t send_timeout_ms = 0) {
    auto to_peer = std::make_shared<Pipe>();
    from_peer = std::make_shared<Pipe>();
    raw = std::make_shared<FakeRawChannel>(from_peer, to_peer);
    peer_side = to_peer;
    channel = std::make_shared<FakeDataChannel>(raw);
    auto [w, r] = make_link_state();
    writer.emplace(std::move(w));
    clock.attach(io);
    stream.emplace(WebRtcStreamParts{.peer_connection = peer,
                                     .data_channel = channel,
                                     .link_state = std::move(r),
                                     .send_timeout_ms = send_timeout_ms,
                                     .clock = &clock});
  }
  // The order of a real failed send: the caller drops the stream at once, and a close still running finishes
  // afterwards, giving back the permit of a gate whose stream is gone.
  ~Rig() {
    stream.reset();
    peer->held.clear();
  }
  void open() { writer->store(LinkState::open()); }
  // The fragment goes in as it would be on the wire: one header byte, then the payload.
  void peer_sends(velmora::Bytes fragment) { (void)from_peer->queue.first.send(std::move(fragment)); }

  // Declared first so that it is destroyed last, after the stream and the channels that run on it;
  // the clock, which the stream points to, outlives the stream in the same way.
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<Pipe> from_peer;
  std::shared_ptr<Pipe> peer_side;
  std::shared_ptr<FakeRawChannel> raw;
  std::shared_ptr<FakeDataChannel> channel;
  // Set here rather than in the constructor body, which already passes it to the stream.
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  // Optional so that a test can destroy the writer while the stream is still waiting on its state.
  std::optional<LinkStateWriter> writer;
  std::optional<WebRtcStream> stream;
};

// For tasks that leave others waiting on the manual clock.
const velmora::testing::RunOptions kStop{.after_done = velmora::testing::AfterDone::Stop};

// The i / 997 term shifts the pattern as it goes on, so a fragment put in the wrong place does not
// compare equal. Byte 0 is 0, while byte 60,000, the first of a second fragment, is 28: 780,000 +
// 60 modulo 256.
velmora::Bytes stream_message_of(std::size_t length) {
  velmora::Bytes message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 13 + i / 997);
  return message;
}

TEST(WebRtcStream, MessagesOfEverySizeCrossAsFragments) {
  // The sizes sit around the 60,000 payload bytes one fragment can hold: 60,000 still goes out as
  // a single FRAG_END, and 60,001 is the first to need a FRAG_MORE before it. An empty message
  // still takes one fragment, which is only its header.
  for (std::size_t length : {0u, 1u, 59'999u, 60'000u, 60'001u, 1'000'001u}) {
    Rig rig;
    rig.open();
    const velmora::Bytes message = stream_message_of(length);
    // The coroutine takes its data as arguments and captures nothing, because captures live in the
    // lambda object and not in the coroutine's frame. Both references stay valid, since run_coro
    // returns before rig and message go.
    velmora::testing::run_coro(rig.io, [](Rig& r, const velmora::Bytes& m) -> awaitable<void> {
      auto sent = co_await r.stream->send(m);
      EXPECT_TRUE(sent) << sent.error().message;
      // Echo the fragments back as the peer would.
      for (auto& fragment : r.raw->written) r.peer_sends(fragment);
      auto back = co_await r.stream->next();
      EXPECT_TRUE(back && back->has_value());
      if (back && back->has_value()) {
        EXPECT_EQ(**back, m);
      }
    }(rig, message));
    EXPECT_EQ(rig.raw->written.size(), fragment_count(length)) << length;
    EXPECT_EQ(rig.raw->written.front()[0], length > 60'000 ? kFragMore : kFragEnd) << length;
    EXPECT_EQ(rig.raw->written.back()[0], kFragEnd) << length;
    // The stream counts header bytes as well as payload: 60,001 bytes come back as two fragments,
    // so the count is 60,003.
    std::size_t total = 0;
    for (const auto& f : rig.raw->written) total += f.size();
    EXPECT_EQ(rig.stream->bytes_received(), total) << length;
    EXPECT_EQ(rig.channel->detaches, 1) << "the raw channel is detached once and reused";
    EXPECT_EQ(rig.peer->closes, 0) << length;
  }
}

TEST(WebRtcStream, ReceiveFaultsCloseThePeerConnection) {
  struct Case {
    const char* name;
    // Fragments in the order they are read. An empty entry stands for the peer going away and must
    // come last, since later fragments would go to a queue that nobody reads.
    std::vector<velmora::Bytes> received;
    const char* error;  // nullptr: end of stream
    IoErrorKind kind = IoErrorKind::InvalidData;
  };
  // With the limit of 5 set below, the frame limit case has 3 payload bytes in its first fragment
  // and 3 in its second, and the sum of 6 is refused. In the first case the lone FRAG_MORE leaves
  // half a message behind, which is dropped: the reader gets a plain end and no error.
  const Case cases[] = {
      {"zero-byte read ends the stream", {{1, 7}, {}}, nullptr},
      {"header 2", {{2, 1}}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {"FRAG_MORE without payload", {{1, 7}, {1}}, "WebRTC FRAG_MORE fragment carries no payload"},
      {"over the frame limit", {{1, 1, 2, 3}, {0, 4, 5, 6}}, "WebRTC reassembled message exceeded maximum frame size"},
      {"read error", {velmora::Bytes(70'000)}, "data channel read error: message too long", IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.stream->set_max_frame_size(5);
    rig.open();
    for (const auto& f : c.received) {
      if (f.empty()) {
        // Assigning a sender from a fresh channel destroys the old one. Fragments already queued
        // are still delivered, and the read after them returns zero.
        rig.from_peer->queue.first = velmora::async::unbounded_channel<velmora::Bytes>().first;  // sender gone
      } else {
        rig.peer_sends(f);
      }
    }
    auto got = velmora::testing::run_coro(rig.io, rig.stream->next());
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_FALSE(got->has_value()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
    }
    // The plain end of stream starts a close too, not only the errors.
    EXPECT_EQ(rig.peer->closes, 1) << c.name;
    EXPECT_TRUE(rig.peer->held.empty()) << c.name << ": a receive fault holds no send permit";
  }
}

TEST(WebRtcStream, WaitOpenFollowsTheLinkState) {
  {
    Rig rig;
    // The reason given here comes back at the end of the error text of both calls.
    rig.writer->store(LinkState::closed("failed"));
    auto sent = velmora::testing::run_coro(rig.io, rig.stream->send(stream_message_of(3)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "WebRTC connection closed: failed");
    EXPECT_EQ(rig.peer->closes, 0) << "a send that wrote nothing starts no close";
    auto read = velmora::testing::run_coro(rig.io, rig.stream->next());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "WebRTC connection closed: failed");
    EXPECT_EQ(read.error().kind, IoErrorKind::Other);
    // Unlike the refused send, a read that finds the link closed does start a close.
    EXPECT_EQ(rig.peer->closes, 1);
  }
  {
    Rig rig;
    // With no writer left the state can never change, so the wait has to fail instead of hanging.
    rig.writer.reset();  // every writer gone while Connecting
    auto read = velmora::testing::run_coro(rig.io, rig.stream->next());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "channel closed");
  }
  {
    // A send without limits waits, here until the link opens later.
    Rig rig;
    // Named because send takes a view of the bytes and the spawned task runs on after the
    // statement that starts it; a temporary would be gone by then.
    const velmora::Bytes message = stream_message_of(2);
    auto task = velmora::async::spawn(rig.io, rig.stream->send(message));
    rig.clock.advance(1h);
    EXPECT_FALSE(task.is_finished());
    rig.open();
    // Two results are nested here: the outer one is the join of the task, the inner one the send's
    // own.
    auto sent = velmora::testing::run_coro(rig.io, task.join());
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(rig.raw->written.size(), 1u);
  }
}

// A send can run out of time in three places, each with its own error text: waiting for the link,
// waiting for the gate, and writing. Only the last may have left part of a message on the wire, so
// only that one closes the peer connection.
TEST(WebRtcStream, SendLimits) {
  {
    Rig rig(500);
    const velmora::Bytes message = stream_message_of(2);
    auto task = velmora::async::spawn(rig.io, rig.stream->send(message));
    // The limit ends at exactly 500 ms: at 499 the send is still waiting, and one more millisecond
    // finishes it.
    rig.clock.advance(499ms);
    EXPECT_FALSE(task.is_finished());
    rig.clock.advance(1ms);
    auto sent = velmora::testing::run_coro(rig.io, task.join(), kStop);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message, "WebRTC connect timeout");
    EXPECT_EQ(sent->error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(rig.peer->closes, 0);
  }
  {
    // The first send stalls inside its write: it times out in phase 3 and closes holding the gate; a second
    // send then cannot get the gate within its limit.
    Rig rig(500);
    rig.open();
    rig.raw->stall_writes = true;
    const velmora::Bytes message = stream_message_of(2);
    auto first = velmora::async::spawn(rig.io, rig.stream->send(message));
    // On the manual clock the first send starts at 0 and the second at 100 ms. The first runs out
    // at 500, when the second has waited only 400; the second runs out at 600. The offset keeps
    // the two timeouts apart, so that the gate is seen to stay taken after its first owner has
    // given up.
    rig.clock.advance(100ms);
    auto second = velmora::async::spawn(rig.io, rig.stream->send(message));
    rig.clock.advance(400ms);
    auto first_result = velmora::testing::run_coro(rig.io, first.join(), kStop);
    ASSERT_TRUE(first_result);
    ASSERT_FALSE(*first_result);
    EXPECT_EQ(first_result->error().message, "WebRTC send timeout");
    EXPECT_EQ(rig.peer->closes, 1);
    EXPECT_EQ(rig.peer->held.size(), 1u) << "the close holds the gate";
    rig.clock.advance(100ms);
    auto second_result = velmora::testing::run_coro(rig.io, second.join(), kStop);
    ASSERT_TRUE(second_result);
    ASSERT_FALSE(*second_result);
    EXPECT_EQ(second_result->error().message, "WebRTC send gate timeout");
    // Still the one close from the first send: the second never got as far as writing.
    EXPECT_EQ(rig.peer->closes, 1);
    // Once the close is done the gate is free again.
    rig.peer->held.clear();
    // Has to be off before the third send, which would otherwise get the gate and then hang in its
    // write. The link is still open, because the fake's close does not touch its state.
    rig.raw->stall_writes = false;
    auto third = velmora::testing::run_coro(rig.io, rig.stream->send(stream_message_of(2)), kStop);
    EXPECT_TRUE(third) << third.error().message;
  }
}

TEST(WebRtcStream, WriteFailures) {
  struct Case {
    const char* name;
    std::size_t fail_at;
    // Whether part of the message was already out. After a failed first fragment the peer has seen
    // nothing and the connection can go on. After a failed second one the peer holds a FRAG_MORE
    // without its end, and the next message would be joined to it, so the connection has to go.
    bool closes;
  };
  const Case cases[] = {{"first fragment", 1, false}, {"second fragment", 2, true}};
  // Run without and with a time limit, since both ways of sending must treat a failed write alike.
  for (std::uint64_t timeout_ms : {0u, 500u}) {
    for (const auto& c : cases) {
      Rig rig(timeout_ms);
      rig.open();
      rig.raw->fail_at_write = c.fail_at;
      // 70,000 bytes make two fragments, 60,000 and 10,000, so each of the two failure points is
      // reached.
      auto sent = velmora::testing::run_coro(rig.io, rig.stream->send(stream_message_of(70'000)));
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().message, "sctp write failed") << c.name;
      EXPECT_EQ(rig.peer->closes, c.closes ? 1 : 0) << c.name << " limit " << timeout_ms;
      EXPECT_EQ(rig.peer->held.size(), c.closes ? 1u : 0u) << c.name;
    }
  }
}

TEST(WebRtcStream, OverflowIsRefusedBeforeAnythingIsWritten) {
  // 1 GiB of address space, never touched: the size alone is refused.
  constexpr std::size_t kLength = std::size_t{1} << 30;
  // MAP_NORESERVE and the lack of any access keep the mapping from costing real memory. A failed
  // mmap returns MAP_FAILED and not null, hence the comparison below.
  void* region = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  Rig rig;
  rig.open();
  auto sent = velmora::testing::run_coro(
      rig.io, rig.stream->send(std::span(static_cast<const std::uint8_t*>(region), kLength)));
  ::munmap(region, kLength);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Overflow");
  EXPECT_EQ(sent.error().kind, IoErrorKind::InvalidInput);
  // Nothing went out, so the connection stays usable and no close is started.
  EXPECT_TRUE(rig.raw->written.empty());
  EXPECT_EQ(rig.peer->closes, 0);
}

// Keys with different fills give different digests, so a digest tells which key was installed
// last.
transport::SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return transport::SecretKey(std::span<const std::uint8_t, 32>(bytes));
}

// The digest the stream should report for key_of(fill), worked out apart from the stream.
std::array<std::uint8_t, 32> digest_of(std::uint8_t fill) {
  return *transport::channel_binding_digest(transport::SessionCipher(key_of(fill)));
}

TEST(WebRtcStream, AsAStreamItStaysUnsealedAndKeepsOnlyTheBindingDigest) {
  Rig rig;
  rig.open();
  // The two transcripts differ only in their last two fields, the versions; the last one is the
  // version that the errors below name.
  const transport::KeyExchangeTranscript v0{velmora::Bytes(32, 0xA1), velmora::Bytes(32, 0xB2), 0, 0};
  const transport::KeyExchangeTranscript v1{velmora::Bytes(32, 0xA1), velmora::Bytes(32, 0xB2), 1, 1};
  {
    // The wrapper shares its state with rig.stream: a key installed through one shows in the
    // other. The block ends the wrapper's life while rig.stream still exists, so the close counted
    // after it comes from dropping the wrapper.
    auto stream = make_stream(*rig.stream);
    ASSERT_NE(stream.webrtc(), nullptr);
    EXPECT_EQ(stream.tcp(), nullptr);
    EXPECT_FALSE(rig.stream->channel_bound());

    ASSERT_TRUE(stream.set_session_key(key_of(5), true, v0));
    EXPECT_TRUE(rig.stream->channel_bound());
    EXPECT_EQ(rig.stream->channel_binding(), digest_of(5));
    ASSERT_TRUE(stream.set_session_key(key_of(6), false, v0));
    EXPECT_EQ(rig.stream->channel_binding(), digest_of(6)) << "each installation replaces the digest";

    auto refused = stream.set_session_key(key_of(7), true, v1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "key exchange version 1 does not apply to WebRTC");
    // A refused installation leaves the digest of the last good key in place.
    EXPECT_EQ(rig.stream->channel_binding(), digest_of(6));
    // The first version past the known ones and the largest a uint32_t can hold.
    for (uint32_t version : {2u, 4294967295u}) {
      auto unsupported =
          stream.set_session_key(key_of(8), true, transport::KeyExchangeTranscript{v0.initiator_public_key,
                                                                                  v0.responder_public_key, 0, version});
      ASSERT_FALSE(unsupported);
      EXPECT_EQ(unsupported.error().message, "unsupported key exchange version " + std::to_string(version));
      EXPECT_EQ(rig.stream->channel_binding(), digest_of(6));
    }

    // One FRAG_END fragment with three plain bytes. They come out of next() unchanged although a
    // key is installed, so receiving does not unseal either.
    rig.peer_sends({0, 1, 2, 3});
    velmora::testing::run_coro(rig.io, [](transport::Stream& s) -> awaitable<void> {
      auto sent = co_await s.send(protocol::RendezvousMessage{protocol::KeyExchange{}});
      EXPECT_TRUE(sent);
      auto got = co_await s.next();
      EXPECT_TRUE(got && got->has_value());
      if (got && got->has_value()) {
        EXPECT_EQ(**got, (velmora::Bytes{1, 2, 3}));
      }
    }(stream));
    // The encoded message itself, behind the FRAG_END header: no sealing after the key installation.
    ASSERT_EQ(rig.raw->written.size(), 1u);
    EXPECT_EQ(rig.raw->written[0], (velmora::Bytes{0, 0xCA, 0x01, 0x00}));
    EXPECT_EQ(rig.peer->closes, 0);
  }
  EXPECT_EQ(rig.peer->closes, 1) << "dropping the stream closes the peer connection in the background";
}

}  // namespace
}  // namespace service::webrtc
