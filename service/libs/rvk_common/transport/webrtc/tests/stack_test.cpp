// Two streams of our stack on loopback, set up through the real path (offer endpoint, answer endpoint, trickled
// candidates): messages of every size both ways, the cache key of the answering side, and end of stream when
// the other side closes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "runtime_io_context.hpp"
#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/setup.hpp"
#include "service/webrtc/stack_peer.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::webrtc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// The peer side of the hand-off: each text goes straight to the other stream.
awaitable<void> forward_candidates(WebRtcStream from, WebRtcStream to) {
  CandidateSink deliver = [&to](std::string json) { return add_remote_candidate(to, std::move(json)); };
  auto handed = co_await hand_off_local_candidates(from, std::move(deliver));
  EXPECT_TRUE(handed) << handed.error().message;
  EXPECT_GE(handed.value_or(0), 1u) << "a loopback host candidate at least";
}

velmora::Bytes stack_message_of(std::size_t length) {
  velmora::Bytes message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  return message;
}

TEST(WebRtcStack, TwoOfOursOnLoopback) {
  // Loopback only, and no built-in public STUN servers: the test stays on this machine.
  SetupOptions options{.local_addresses = {"127.0.0.1"}};
  options.ice_server_settings.builtin_stun_urls.clear();
  options.get_option = [](std::string_view) { return std::string(); };
  testing::RuntimeIoContext io;
  const velmora::testing::RunOptions stop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};

  auto offerer = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), stop);
  ASSERT_TRUE(offerer) << offerer.error().message;
  EXPECT_TRUE(offerer->local_endpoint().starts_with("webrtc://"));
  auto offer = description_from_endpoint(offerer->local_endpoint());
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->description.type, SdpType::Offer);
  EXPECT_EQ((*offer)->session_key, offerer->key());

  auto answerer =
      velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(offerer->local_endpoint(), 0, false, options), stop);
  ASSERT_TRUE(answerer) << answerer.error().message;
  EXPECT_EQ(answerer->key(), offerer->key()) << "both sides know the offer's fingerprint";
  auto applied = velmora::testing::run_coro(io, apply_answer(*offerer, answerer->local_endpoint()), stop);
  ASSERT_TRUE(applied) << applied.error().message;
  auto again = velmora::testing::run_coro(io, apply_answer(*offerer, answerer->local_endpoint()), stop);
  EXPECT_FALSE(again) << "the answer is applied once";

  auto a_to_b = velmora::async::spawn(io, forward_candidates(*offerer, *answerer));
  auto b_to_a = velmora::async::spawn(io, forward_candidates(*answerer, *offerer));

  for (std::size_t length : {1u, 0u, 59'999u, 60'000u, 60'001u, 1'000'001u}) {
    const velmora::Bytes message = stack_message_of(length);
    auto echoed = velmora::testing::run_coro(
        io,
        [](WebRtcStream& a, WebRtcStream& b, const velmora::Bytes& m) -> awaitable<std::optional<velmora::Bytes>> {
          auto sent = co_await a.send(m);
          EXPECT_TRUE(sent) << sent.error().message;
          auto got = co_await b.next();
          EXPECT_TRUE(got) << got.error().message;
          if (!got || !*got) co_return std::nullopt;
          auto back = co_await b.send(**got);
          EXPECT_TRUE(back) << back.error().message;
          auto round = co_await a.next();
          if (!round || !*round) co_return std::nullopt;
          co_return std::move(**round);
        }(*offerer, *answerer, message),
        stop);
    ASSERT_TRUE(echoed) << length;
    EXPECT_EQ(*echoed, message) << length;
  }
  EXPECT_GT(answerer->bytes_received(), 1'000'001u);

  // The offering side closes: the answering side reads the end of the stream.
  auto closed = velmora::testing::run_coro(io, offerer->peer_connection()->close(), stop);
  EXPECT_TRUE(closed);
  auto end = velmora::testing::run_coro(io, answerer->next(), stop);
  EXPECT_TRUE(!end || !end->has_value()) << "the peer's close ends or fails the stream";
  // Both connections are shut down before the test's objects go.
  EXPECT_TRUE(velmora::testing::run_coro(io, answerer->peer_connection()->close(), stop));
}

// Answers the offering side refuses: each leaves the offer as it was, so the peer's good answer still opens the
// channel; only a set answer takes the offer's one chance.
TEST(WebRtcStack, ARefusedAnswerLeavesTheOfferForAGoodOne) {
  SetupOptions options{.local_addresses = {"127.0.0.1"}};
  options.ice_server_settings.builtin_stun_urls.clear();
  options.get_option = [](std::string_view) { return std::string(); };
  testing::RuntimeIoContext io;
  const velmora::testing::RunOptions stop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};
  auto offerer = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), stop);
  ASSERT_TRUE(offerer) << offerer.error().message;
  auto answerer =
      velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(offerer->local_endpoint(), 0, false, options), stop);
  ASSERT_TRUE(answerer) << answerer.error().message;
  auto answer = description_from_endpoint(answerer->local_endpoint());
  ASSERT_TRUE(answer && *answer);
  const std::string sdp = (*answer)->description.sdp;
  const auto answer_with = [&](std::string_view drop) {
    std::string edited = sdp;
    const auto at = edited.find(drop);
    if (at != std::string::npos) edited.erase(at, edited.find("\r\n", at) + 2 - at);
    auto made = endpoint_from_description(SessionDescription{SdpType::Answer, edited}, false);
    return made ? *made : std::string("not made");
  };
  struct Case {
    const char* name;
    std::string endpoint;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "the answer endpoint is empty"},
      {"unreadable", "webrtc:/", "Invalid WebRTC endpoint format"},
      {"an offer", offerer->local_endpoint(), "the peer's endpoint holds no answer"},
      {"no ICE credentials", answer_with("a=ice-ufrag:"), "SDP has no ICE credentials"},
      {"no fingerprint", answer_with("a=fingerprint:"), "SDP fingerprint attribute not found"},
  };
  for (const auto& c : cases) {
    auto refused = velmora::testing::run_coro(io, apply_answer(*offerer, c.endpoint), stop);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  auto applied = velmora::testing::run_coro(io, apply_answer(*offerer, answerer->local_endpoint()), stop);
  ASSERT_TRUE(applied) << applied.error().message;
  auto again = velmora::testing::run_coro(io, apply_answer(*offerer, answerer->local_endpoint()), stop);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the answer was already applied");

  auto a_to_b = velmora::async::spawn(io, forward_candidates(*offerer, *answerer));
  auto b_to_a = velmora::async::spawn(io, forward_candidates(*answerer, *offerer));
  const velmora::Bytes message = stack_message_of(100);
  auto sent = velmora::testing::run_coro(io, offerer->send(message), stop);
  ASSERT_TRUE(sent) << sent.error().message;
  auto got = velmora::testing::run_coro(io, answerer->next(), stop);
  ASSERT_TRUE(got && *got) << (got ? "end of stream" : got.error().message);
  EXPECT_EQ(**got, message);
  EXPECT_TRUE(velmora::testing::run_coro(io, offerer->peer_connection()->close(), stop));
  EXPECT_TRUE(velmora::testing::run_coro(io, answerer->peer_connection()->close(), stop));
}

// Trickled candidates may overtake the answer they belong to: the answering side's candidates given to the
// offering side before its answer still join the two, with no candidate carried the other way.
TEST(WebRtcStack, CandidatesThatArriveBeforeTheAnswer) {
  SetupOptions options{.local_addresses = {"127.0.0.1"}};
  options.ice_server_settings.builtin_stun_urls.clear();
  options.get_option = [](std::string_view) { return std::string(); };
  testing::RuntimeIoContext io;
  const velmora::testing::RunOptions stop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};
  auto offerer = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), stop);
  ASSERT_TRUE(offerer) << offerer.error().message;
  auto answerer =
      velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(offerer->local_endpoint(), 0, false, options), stop);
  ASSERT_TRUE(answerer) << answerer.error().message;

  std::vector<std::string> early;
  CandidateSink keep = [&early](std::string json) -> awaitable<velmora::Result<void, transport::IoError>> {
    early.push_back(std::move(json));
    co_return velmora::Result<void, transport::IoError>{};
  };
  auto kept = velmora::testing::run_coro(io, hand_off_local_candidates(*answerer, std::move(keep)), stop);
  ASSERT_TRUE(kept && *kept >= 1u) << "a loopback host candidate at least";
  for (const auto& json : early) {
    auto added = velmora::testing::run_coro(io, add_remote_candidate(*offerer, json), stop);
    EXPECT_TRUE(added) << json << ": " << added.error().message;
  }
  auto applied = velmora::testing::run_coro(io, apply_answer(*offerer, answerer->local_endpoint()), stop);
  ASSERT_TRUE(applied) << applied.error().message;
  // The offering side's candidates stay with it: only the early ones lead its checks to the answering side, which
  // learns the offering side from those checks.

  const velmora::Bytes message = stack_message_of(100);
  auto sent = velmora::testing::run_coro(io, offerer->send(message), stop);
  ASSERT_TRUE(sent) << sent.error().message;
  auto got = velmora::testing::run_coro(io, answerer->next(), stop);
  ASSERT_TRUE(got && *got) << (got ? "end of stream" : got.error().message);
  EXPECT_EQ(**got, message);
  EXPECT_TRUE(velmora::testing::run_coro(io, offerer->peer_connection()->close(), stop));
  EXPECT_TRUE(velmora::testing::run_coro(io, answerer->peer_connection()->close(), stop));
}

// Two of our streams on loopback with their candidates carried across; both empty when a step failed.
struct LoopbackPair {
  explicit LoopbackPair(boost::asio::io_context& io) {
    SetupOptions options{.local_addresses = {"127.0.0.1"}};
    options.ice_server_settings.builtin_stun_urls.clear();
    options.get_option = [](std::string_view) { return std::string(); };
    const velmora::testing::RunOptions stop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};
    auto a = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), stop);
    if (!a) {
      ADD_FAILURE() << a.error().message;
      return;
    }
    auto b = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(a->local_endpoint(), 0, false, options), stop);
    if (!b) {
      ADD_FAILURE() << b.error().message;
      return;
    }
    auto applied = velmora::testing::run_coro(io, apply_answer(*a, b->local_endpoint()), stop);
    if (!applied) {
      ADD_FAILURE() << applied.error().message;
      return;
    }
    offerer = std::move(*a);
    answerer = std::move(*b);
    a_to_b.emplace(velmora::async::spawn(io, forward_candidates(*offerer, *answerer)));
    b_to_a.emplace(velmora::async::spawn(io, forward_candidates(*answerer, *offerer)));
  }
  std::optional<WebRtcStream> offerer, answerer;
  std::optional<velmora::async::TaskHandle<void>> a_to_b, b_to_a;
};

// Received datagrams are handed to DTLS and SCTP on ICE's thread and messages straight to their channel, while
// each side's own thread sends and usrsctp's timers tick on a third: both sides sending at once must still give
// every message whole and in order, small ones and ones of several fragments mixed.
TEST(WebRtcStack, BothSidesSendingAtOnceKeepEveryMessageInOrder) {
  testing::RuntimeIoContext io;
  const velmora::testing::RunOptions stop{.limit = 60s, .after_done = velmora::testing::AfterDone::Stop};
  LoopbackPair pair(io);
  ASSERT_TRUE(pair.offerer && pair.answerer);
  auto& offerer = pair.offerer;
  auto& answerer = pair.answerer;

  static constexpr std::uint32_t kMessages = 1500;
  // Message i: its number in the first four bytes, then a length that cycles through one byte, a few hundred
  // (one SCTP packet), a few thousand (several), and every 100th one of two fragments.
  auto message_number = [](std::uint32_t i) {
    const std::size_t length = i % 100 == 99 ? 60'001 + i : 4 + (i * 37) % (i % 3 == 0 ? 200 : 5000);
    velmora::Bytes message = stack_message_of(length);
    for (int b = 0; b < 4; ++b) message[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    return message;
  };
  auto send_all = [](WebRtcStream& stream, auto make) -> awaitable<std::uint32_t> {
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      auto sent = co_await stream.send(make(i));
      if (!sent) {
        ADD_FAILURE() << "send " << i << ": " << sent.error().message;
        co_return i;
      }
    }
    co_return kMessages;
  };
  // How many arrived exactly as sent, in order; stops at the first that did not.
  auto receive_all = [](WebRtcStream& stream, auto make) -> awaitable<std::uint32_t> {
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      auto got = co_await stream.next();
      if (!got || !got->has_value()) {
        ADD_FAILURE() << "message " << i << " did not come";
        co_return i;
      }
      if (**got != make(i)) {
        ADD_FAILURE() << "message " << i << " is not the one sent at that place";
        co_return i;
      }
    }
    co_return kMessages;
  };
  auto sent_a = velmora::async::spawn(io, send_all(*offerer, message_number));
  auto sent_b = velmora::async::spawn(io, send_all(*answerer, message_number));
  auto got_b = velmora::async::spawn(io, receive_all(*answerer, message_number));
  auto got_a = velmora::async::spawn(io, receive_all(*offerer, message_number));
  auto counts = velmora::testing::run_coro(
      io,
      [](auto& s1, auto& s2, auto& r1, auto& r2) -> awaitable<std::array<std::uint32_t, 4>> {
        std::array<std::uint32_t, 4> done{};
        auto a = co_await s1.join();
        done[0] = a.value_or(0);
        auto b = co_await s2.join();
        done[1] = b.value_or(0);
        auto c = co_await r1.join();
        done[2] = c.value_or(0);
        auto d = co_await r2.join();
        done[3] = d.value_or(0);
        co_return done;
      }(sent_a, sent_b, got_b, got_a),
      stop);
  EXPECT_EQ(counts, (std::array<std::uint32_t, 4>{kMessages, kMessages, kMessages, kMessages}));
  EXPECT_TRUE(velmora::testing::run_coro(io, offerer->peer_connection()->close(), stop));
  EXPECT_TRUE(velmora::testing::run_coro(io, answerer->peer_connection()->close(), stop));
}

// Received messages may wait on ICE's thread until it is about to wait again, while the stream reset that closes
// their channel goes through the connection's strand: every message sent before the close must still reach the
// reader, in order, before the end of the stream.
TEST(WebRtcStack, EveryMessageSentBeforeAChannelCloseArrivesBeforeItsEnd) {
  testing::RuntimeIoContext io;
  const velmora::testing::RunOptions stop{.limit = 60s, .after_done = velmora::testing::AfterDone::Stop};
  static constexpr std::uint32_t kMessages = 300;
  for (int round = 0; round < 3; ++round) {
    LoopbackPair pair(io);
    ASSERT_TRUE(pair.offerer && pair.answerer);
    auto outcome = velmora::testing::run_coro(
        io,
        [](WebRtcStream& a, WebRtcStream& b) -> awaitable<std::pair<std::uint32_t, bool>> {
          for (std::uint32_t i = 0; i < kMessages; ++i) {
            const std::array<std::uint8_t, 4> number = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                                        0x5a, 0x5a};
            auto sent = co_await a.send(number);
            if (!sent) co_return std::pair<std::uint32_t, bool>{i, false};
          }
          auto channel = co_await a.data_channel();
          if (!channel) co_return std::pair<std::uint32_t, bool>{0, false};
          auto closed = co_await channel->close();
          EXPECT_TRUE(closed) << closed.error().message;
          std::uint32_t in_order = 0;
          for (;;) {
            auto got = co_await b.next();
            if (!got || !got->has_value()) co_return std::pair<std::uint32_t, bool>{in_order, got.has_value()};
            const velmora::Bytes& m = **got;
            if (m.size() != 4 || (m[0] | (m[1] << 8)) != static_cast<int>(in_order)) {
              co_return std::pair<std::uint32_t, bool>{in_order, false};
            }
            ++in_order;
          }
        }(*pair.offerer, *pair.answerer),
        stop);
    EXPECT_EQ(outcome.first, kMessages) << "round " << round << ": messages before the end, in order";
    EXPECT_TRUE(outcome.second) << "round " << round << ": the close reads as the end of the stream";
    EXPECT_TRUE(velmora::testing::run_coro(io, pair.offerer->peer_connection()->close(), stop));
    EXPECT_TRUE(velmora::testing::run_coro(io, pair.answerer->peer_connection()->close(), stop));
  }
}

// The selected pair's socket gets the same room as the SCTP association, so a bulk transfer does not overrun it
// while ICE's thread is busy: the kernel's own report (iproute2's ss) shows our process's UDP sockets with that
// receive buffer, which the kernel books at twice the size asked (capped at its maximum).
TEST(WebRtcStack, TheSelectedPairsSocketsGetLargeBuffers) {
  testing::RuntimeIoContext io;
  const velmora::testing::RunOptions stop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};
  LoopbackPair pair(io);
  ASSERT_TRUE(pair.offerer && pair.answerer);
  auto opened = velmora::testing::run_coro(
      io,
      [](WebRtcStream& a, WebRtcStream& b) -> awaitable<bool> {
        auto sent = co_await a.send(stack_message_of(1));
        auto got = co_await b.next();
        co_return sent && got && got->has_value();
      }(*pair.offerer, *pair.answerer),
      stop);
  ASSERT_TRUE(opened);

  long maximum = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> maximum;
  ASSERT_GT(maximum, 0) << "net.core.rmem_max unreadable";
  const long expected = 2 * std::min<long>(4L * 1024 * 1024, maximum);
  const auto listed = velmora::testing::run_process({"ss", "-uanmp"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::string ours = "pid=" + std::to_string(::getpid()) + ",";
  int raised = 0;
  std::istringstream lines(listed.out);
  std::string line;
  // ss writes each socket's memory on the line after the socket itself.
  for (std::string previous; std::getline(lines, line); previous = line) {
    if (line.find("skmem:(") == std::string::npos || previous.find(ours) == std::string::npos) continue;
    if (line.find(",rb" + std::to_string(expected) + ",") != std::string::npos) ++raised;
  }
  EXPECT_GE(raised, 2) << "both sides' selected sockets, rb" << expected << ":\n" << listed.out;
  EXPECT_TRUE(velmora::testing::run_coro(io, pair.offerer->peer_connection()->close(), stop));
  EXPECT_TRUE(velmora::testing::run_coro(io, pair.answerer->peer_connection()->close(), stop));
}

// Once connected, libnice's later state changes are what the peer state reports: checking again or without a pair
// is "disconnected", and the stream marks itself so (the link stays up: the connection may come back); a working
// pair again is "connected"; libnice giving up is "failed", which closes the link.
TEST(WebRtcStack, IceStateChangesAfterConnected) {
  const std::pair<IceState, PeerState> cases[] = {
      {IceState::Disconnected, PeerState::Disconnected}, {IceState::Gathering, PeerState::Disconnected},
      {IceState::Connecting, PeerState::Disconnected},   {IceState::Connected, PeerState::Connected},
      {IceState::Ready, PeerState::Connected},           {IceState::Failed, PeerState::Failed},
  };
  for (const auto& [ice, peer] : cases) {
    EXPECT_EQ(peer_state_name(peer_state_after_connected(ice)), peer_state_name(peer)) << ice_state_name(ice);
  }
}

TEST(WebRtcStack, APeerSilentTooLongIsDisconnectedThenFailed) {
  const PeerSilenceLimits limits;  // the defaults
  const std::pair<std::chrono::milliseconds, PeerState> cases[] = {
      {0ms, PeerState::Connected},          {4'999ms, PeerState::Connected},
      {5'000ms, PeerState::Disconnected},   {29'999ms, PeerState::Disconnected},
      {30'000ms, PeerState::Failed},        {600'000ms, PeerState::Failed},
  };
  for (const auto& [silent, state] : cases) {
    EXPECT_EQ(peer_state_name(peer_state_after_silence(silent, limits)), peer_state_name(state)) << silent.count();
  }
  const PeerSilenceLimits short_limits{.disconnected_after = 1s, .failed_after = 3s};
  EXPECT_EQ(peer_state_after_silence(999ms, short_limits), PeerState::Connected);
  EXPECT_EQ(peer_state_after_silence(1s, short_limits), PeerState::Disconnected);
  EXPECT_EQ(peer_state_after_silence(3s, short_limits), PeerState::Failed);
}

}  // namespace
}  // namespace service::webrtc
