// The handlers of a peer connection driven as the stack would drive them, with channels and a peer of the tests'
// own: state changes, remote channels accepted or refused, open events and local candidates.
#include "service/webrtc/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/webrtc/session.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

#include "eventually.hpp"

namespace service::webrtc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using transport::IoError;
using velmora::Result;

class FakeChannel final : public ReportedDataChannel {
 public:
  FakeChannel(std::string label, bool ordered, std::optional<std::uint16_t> lifetime = std::nullopt,
              std::optional<std::uint16_t> retransmits = std::nullopt)
      : label_(std::move(label)), ordered_(ordered), lifetime_(lifetime), retransmits_(retransmits) {}
  Result<std::shared_ptr<RawDataChannel>, IoError> detach() override {
    return velmora::err(transport::io_error(transport::IoErrorKind::Other, "not in these tests"));
  }
  awaitable<Result<void, IoError>> close() override {
    ++closes;
    co_return Result<void, IoError>{};
  }
  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return lifetime_; }
  std::optional<std::uint16_t> max_retransmits() const override { return retransmits_; }
  void on_open(std::function<void()> handler) override { open_handler = std::move(handler); }

  std::function<void()> open_handler;
  std::atomic<int> closes{0};

 private:
  std::string label_;
  bool ordered_;
  std::optional<std::uint16_t> lifetime_;
  std::optional<std::uint16_t> retransmits_;
};

class HandlersPeer final : public PeerConnection {
 public:
  awaitable<Result<void, IoError>> close() override { co_return Result<void, IoError>{}; }
  void ignore_local_candidates() override { ++ignoring; }
  int ignoring = 0;
};

struct HandlersRig {
  HandlersRig() {
    auto [w, r] = make_link_state();
    writer.emplace(std::move(w));
    stream.emplace(WebRtcStreamParts{.key = "k", .peer_connection = peer, .data_channel = bootstrap,
                                     .link_state = std::move(r)});
  }
  std::shared_ptr<HandlersPeer> peer = std::make_shared<HandlersPeer>();
  std::shared_ptr<FakeChannel> bootstrap = std::make_shared<FakeChannel>("bootstrap", true);
  std::optional<LinkStateWriter> writer;
  std::optional<WebRtcStream> stream;
};

using testing::eventually;

TEST(PeerStateHandler, StatesAndTheirEffects) {
  velmora::log::ScopedLogCapture capture;
  HandlersRig rig;
  PeerStateHandler handler(WeakWebRtcStream(*rig.stream), *rig.writer, rig.peer);
  rig.writer.reset();
  velmora::testing::run_coro([](PeerStateHandler& h) -> awaitable<void> {
    co_await h.on_state(PeerState::New);
    co_await h.on_state(PeerState::Connecting);
  }(handler));
  EXPECT_EQ(rig.stream->link_state_now(), LinkState{});

  velmora::testing::run_coro(handler.on_state(PeerState::Disconnected));
  EXPECT_TRUE(rig.stream->disconnected());
  velmora::testing::run_coro(handler.on_state(PeerState::Connected));
  EXPECT_FALSE(rig.stream->disconnected());
  EXPECT_EQ(rig.stream->link_state_now(), LinkState{}) << "the link state is untouched";
  EXPECT_EQ(capture.count("WebRTC session peer connection state: disconnected"), 1u);

  velmora::testing::run_coro([](HandlersRig& r) -> awaitable<void> {
    auto locked = co_await webrtc_session_cache().lock();
    locked.entries.emplace("answer:k", *r.stream);
    locked.entries.emplace("offer:k", *r.stream);
  }(rig));
  velmora::testing::run_coro(handler.on_state(PeerState::Failed));
  EXPECT_EQ(rig.stream->link_state_now(), LinkState::closed("failed"));
  EXPECT_EQ(rig.bootstrap->closes, 1);
  EXPECT_EQ(rig.peer->ignoring, 1);
  EXPECT_EQ(capture.count("WebRTC session closing due to failed"), 1u);
  EXPECT_EQ(capture.count("WebRTC session stream closed"), 1u);
  EXPECT_EQ(capture.count("WebRTC session removed key: answer:k"), 1u);
  EXPECT_EQ(capture.count("WebRTC session removed key: offer:k"), 1u);
  auto sent = velmora::testing::run_coro(rig.stream->send(velmora::Bytes{1}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "WebRTC connection closed: failed");
}

// A channel's name comes from the remote peer: one that would split its log line is logged quoted and escaped.
TEST(IncomingChannelHandler, ChannelNamesThatWouldBreakTheLogLineAreQuoted) {
  velmora::log::ScopedLogCapture capture;
  HandlersRig rig;
  IncomingChannelHandler handler(WeakWebRtcStream(*rig.stream), *rig.writer);
  rig.writer.reset();
  auto first = std::make_shared<FakeChannel>("data\nERROR forged line", true);
  auto second = std::make_shared<FakeChannel>("tab\there\x7f", true);
  auto third = std::make_shared<FakeChannel>("caf\xc3\xa9 \"quoted\"", true);
  velmora::testing::run_coro([](IncomingChannelHandler& h, std::vector<std::shared_ptr<FakeChannel>> all)
                                 -> awaitable<void> {
    for (auto& channel : all) co_await h.on_channel(channel);
  }(handler, {first, second, third}));
  EXPECT_EQ(capture.count("Remote data channel \"data\\nERROR forged line\" ready"), 1u);
  EXPECT_EQ(capture.count("Ignoring extra WebRTC data channel \"tab\\there\\u{7f}\""), 1u);
  EXPECT_EQ(capture.count("Ignoring extra WebRTC data channel caf\xc3\xa9 \"quoted\""), 1u) << "no control character";
}

TEST(IncomingChannelHandler, FirstReliableChannelWinsOthersAreClosed) {
  velmora::log::ScopedLogCapture capture;
  HandlersRig rig;
  IncomingChannelHandler handler(WeakWebRtcStream(*rig.stream), *rig.writer);
  rig.writer.reset();
  auto first = std::make_shared<FakeChannel>("a", true);
  auto second = std::make_shared<FakeChannel>("b", true);
  auto unordered = std::make_shared<FakeChannel>("u", false);
  auto limited = std::make_shared<FakeChannel>("r", true, std::nullopt, 3);
  auto short_lived = std::make_shared<FakeChannel>("t", true, 500);
  velmora::testing::run_coro([](IncomingChannelHandler& h, std::vector<std::shared_ptr<FakeChannel>> all)
                                 -> awaitable<void> {
    for (auto& channel : all) co_await h.on_channel(channel);
  }(handler, {first, second, unordered, limited, short_lived}));

  EXPECT_EQ(capture.count("Remote data channel a ready"), 1u);
  EXPECT_EQ(capture.count("Ignoring extra WebRTC data channel b"), 1u);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel u: not ordered and fully reliable"), 1u);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel r: not ordered and fully reliable"), 1u);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel t: not ordered and fully reliable"), 1u);
  auto current = velmora::testing::run_coro(rig.stream->data_channel());
  EXPECT_EQ(current.get(), first.get());

  EXPECT_EQ(rig.stream->link_state_now(), LinkState{});
  first->open_handler();
  EXPECT_EQ(rig.stream->link_state_now(), LinkState::open());
  for (const auto& refused : {second, unordered, limited, short_lived}) {
    ASSERT_TRUE(refused->open_handler) << refused->label();
    refused->open_handler();
  }
  for (const auto& refused : {second, unordered, limited, short_lived}) {
    EXPECT_TRUE(eventually([&] { return refused->closes.load() == 1; })) << refused->label();
  }
  EXPECT_EQ(first->closes, 0);
}

TEST(OpenHandlers, StoreOpenOnce) {
  velmora::log::ScopedLogCapture capture;
  auto [writer, reader] = make_link_state();
  auto open = bootstrap_open_handler(writer);
  writer.reset();
  open();
  EXPECT_EQ(reader.current(), LinkState::open());
  EXPECT_EQ(capture.count("Local data channel bootstrap open."), 1u);
  open();  // a second open event stores nothing more: its writer is gone
  auto changed = velmora::testing::run_coro(reader.changed());
  ASSERT_FALSE(changed) << "every writer is gone once the channel opened";
}

TEST(LocalCandidateHandler, QueuesJsonTextsUntilGatheringEnds) {
  velmora::log::ScopedLogCapture capture;
  auto [sender, receiver] = velmora::async::unbounded_channel<std::string>();
  LocalCandidateHandler handler(std::move(sender));
  handler.on_candidate(Result<std::string, IoError>(std::string("1 1 udp 2122260223 10.0.0.1 50000 typ host")));
  handler.on_candidate(Result<std::string, IoError>(
      velmora::err(transport::io_error(transport::IoErrorKind::Other, "no address"))));
  handler.on_candidate(Result<std::string, IoError>(std::string("\xff")));
  handler.on_candidate(std::nullopt);
  handler.on_candidate(Result<std::string, IoError>(std::string("2 1 udp 1 10.0.0.2 1 typ host")));
  EXPECT_EQ(capture.count("failed to convert local ICE candidate to JSON: no address"), 1u);
  EXPECT_EQ(capture.count("failed to serialize local ICE candidate: the candidate text is not UTF-8"), 1u);
  auto texts = velmora::testing::run_coro([](velmora::async::Receiver<std::string>& r)
                                              -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto text = co_await r.recv();
      if (!text) co_return out;  // the queue ended with the gathering
      out.push_back(std::move(*text));
    }
  }(receiver));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host",)"
                      R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
}

}  // namespace
}  // namespace service::webrtc
