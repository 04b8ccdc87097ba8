// Our stack against aiortc (Debian's python3-aiortc) in both roles, across two network namespaces joined by a
// veth (aioice leaves loopback out): the channel opens, messages up to 1,000,001 bytes come back exactly (as
// fragments within aiortc's 65,536-byte message limit, each of the size and header aiortc should see, also when
// its answer reaches us saying "a=max-message-size:0"), and aiortc's close ends our stream with Closed; what
// aiortc sends is read as the fragments it is, a peer that closes its channel or connection at once or
// mid-message ends our stream without handing out the half message, and sends to a peer that stops taking data
// fail within their limit. With coturn in a third namespace: a relay_only stream opens through its relay, and
// its STUN answer gives a server-reflexive candidate behind a NAT.
//
// The stack's threads live in the namespace of the process's first WebRTC use, so each test needs a process of
// its own (as ctest runs them); run by hand, pick one with --gtest_filter.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "netns_peers.hpp"
#include "runtime_io_context.hpp"
#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/setup.hpp"
#include "service/webrtc/stack_peer.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::webrtc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using namespace netns_peers;


// The messages echoed by aiortc in both roles.
const std::vector<std::size_t> kEchoLengths = {1, 0, 60'000, 60'001, 120'000, 1'000'001};

// What the test does to the peer's endpoint text before it reaches us (nothing by default).
using EndpointEdit = std::function<std::string(const std::string&)>;

void run_against_aiortc(bool we_offer, EndpointEdit edit_peer_endpoint = {}) {
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& theirs = lab.add_namespace("aio");
  lab.add_veth(ours, "v0", theirs, "v1");
  lab.add_address(ours, "v0", "10.77.0.1/24");
  lab.add_address(theirs, "v1", "10.77.0.2/24");
  velmora::testing::TempDir dir;
  const auto offer_file = dir / "offer", answer_file = dir / "answer", stop_file = dir / "stop";
  velmora::testing::BackgroundProcess peer(
      theirs.wrap({velmora::testing::debian_python(),
                   (velmora::testing::component_dir() / "tests" / "oracles" / "aiortc_peer.py").string(),
                   we_offer ? "answer" : "offer", (we_offer ? offer_file : answer_file).string(),
                   (we_offer ? answer_file : offer_file).string(), stop_file.string()}),
      {}, (dir / "peer.out").string(), (dir / "peer.err").string());

  struct ShowPeer {
    std::filesystem::path err;
    ~ShowPeer() {
      if (debugging()) {
        std::ifstream in(err);
        std::cerr << "aiortc: " << in.rdbuf() << "\n";
      }
    }
  } show{dir / "peer.err"};
  // Everything of ours runs on a thread inside our namespace: the threads and sockets the stack makes there
  // stay in it.
  ours.in([&] {
    testing::RuntimeIoContext io;
    const velmora::testing::RunOptions stop{.limit = 45s, .after_done = velmora::testing::AfterDone::Stop};
    std::optional<WebRtcStream> stream;
    if (we_offer) {
      auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, no_public_servers()), stop);
      ASSERT_TRUE(made) << made.error().message;
      stream.emplace(std::move(*made));
      write_file(offer_file, stream->local_endpoint());
      std::string answer = wait_for_file(answer_file);
      if (edit_peer_endpoint) answer = edit_peer_endpoint(answer);
      auto applied = velmora::testing::run_coro(io, apply_answer(*stream, answer), stop);
      ASSERT_TRUE(applied) << applied.error().message;
    } else {
      auto made = velmora::testing::run_coro(
          io, webrtc_stream_on_io_runtime(wait_for_file(offer_file), 0, false, no_public_servers()), stop);
      ASSERT_TRUE(made) << made.error().message;
      stream.emplace(std::move(*made));
      write_file(answer_file, stream->local_endpoint());
    }
    velmora::testing::run_coro(io, echo_checks(*stream, kEchoLengths), stop);
    write_file(stop_file, "stop");
    auto end = velmora::testing::run_coro(io, stream->next(), stop);
    EXPECT_TRUE(end && !end->has_value()) << (end ? "a message" : end.error().message);
    for (int i = 0; i < 500 && stream->link_state_now().kind != LinkState::Kind::Closed; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(stream->link_state_now().kind, LinkState::Kind::Closed);
    EXPECT_TRUE(velmora::testing::run_coro(io, stream->peer_connection()->close(), stop));
  });
  write_file(stop_file, "stop");
  // aiortc closes and prints what it saw on its own once the stop file is there.
  for (int i = 0; i < 1000 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
  peer.stop(2000ms);

  std::ifstream out(dir / "peer.out");
  std::string line;
  std::getline(out, line);
  if (line.empty()) {
    std::ifstream err(dir / "peer.err");
    std::stringstream text;
    text << err.rdbuf();
    FAIL() << "aiortc printed nothing: " << text.str();
  }
  auto seen = nlohmann::json::parse(line);
  EXPECT_EQ(seen["sctp_max_message_size"], 65536);
  EXPECT_EQ(seen["local_sdp_max_message_size"][0], "65536") << "aiortc's limit, which our fragments keep";
  EXPECT_LE(seen["largest"].get<int>(), 60'001);
  EXPECT_EQ(seen["messages"], 24) << "1 + 1 + 1 + 2 + 2 + 17 fragments";
  // Every fragment but a message's last carries 60,000 bytes behind header 1; the last the rest behind header 0.
  const nlohmann::json fragments = nlohmann::json::array({
      {0, 2}, {0, 1},                      // 1 byte; the empty message is the one byte 0
      {0, 60'001},                         // 60,000 bytes: one fragment
      {1, 60'001}, {0, 2},                 // 60,001 bytes
      {1, 60'001}, {0, 60'001},            // 120,000 bytes: two full fragments
      {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001},
      {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001}, {1, 60'001},
      {0, 40'002},                         // 1,000,001 bytes: 16 full fragments and 40,001 bytes
  });
  EXPECT_EQ(seen["fragments"], fragments);
  if (!we_offer) {
    EXPECT_EQ(seen["channels"][0]["label"], "bootstrap");
  }
}

TEST(AiortcInterop, WeOfferAiortcAnswers) { run_against_aiortc(true); }
TEST(AiortcInterop, AiortcOffersWeAnswer) { run_against_aiortc(false); }

// "a=max-message-size:0" is how a peer says it takes messages of any size (RFC 8841). aiortc's answer is given to
// us saying so; aiortc itself still takes what it always does, and our fragments stay within that.
TEST(AiortcInterop, APeerWhoseMessageLimitIsZeroTakesMessagesOfAnySize) {
  // Only the one attribute changes: the candidates aiortc's answer lists stay in it.
  run_against_aiortc(true, [](const std::string& endpoint) {
    auto body = velmora::base64_decode(std::string_view(endpoint).substr(kEndpointPrefix.size()));
    EXPECT_TRUE(body) << body.error().message();
    if (!body) return endpoint;
    auto json = nlohmann::json::parse(std::string(body->begin(), body->end()));
    std::string sdp = json["sdp"].get<std::string>();
    const std::string from = "a=max-message-size:65536\r\n";
    const auto at = sdp.find(from);
    EXPECT_NE(at, std::string::npos) << "aiortc's answer names its limit";
    if (at == std::string::npos) return endpoint;
    json["sdp"] = sdp.replace(at, from.size(), "a=max-message-size:0\r\n");
    const std::string text = json.dump();
    return std::string(kEndpointPrefix) + velmora::base64_encode(std::span(
                                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
}

// Waits up to `limit` for `done`, polling every 20 ms; the time it took, or nullopt.
template <class F>
std::optional<std::chrono::milliseconds> time_until(F done, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (done()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// What aiortc sends on its channel reaches our reader as the fragments it is: a lone FRAG_END byte is an empty
// message, or ends the pending one without adding to it; an unknown header, a FRAG_MORE without payload, aiortc's
// empty message (which ends the stream) and a message too long for one read each end the stream, and our peer
// connection is then closed in the background, so a later read fails with "WebRTC connection closed: closed".
TEST(AiortcInterop, WhatAiortcSendsIsReadAsFragments) {
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  struct Case {
    const char* name;
    nlohmann::json sent;                // what aiortc sends, in order
    std::vector<std::string> outcomes;  // our reads: "message <hex>", "end", or "<error kind>: <text>"
    // Where the peer's close can overtake our reader's first look at the link: the other outcome that is right.
    std::vector<std::string> or_outcomes = {};
  };
  const std::vector<std::string> closed_first = {"Other: WebRTC connection closed: closed"};
  const std::string too_long(2 * 70'000, '0');
  const Case cases[] = {
      {"lone FRAG_END bytes and a two-fragment message",
       nlohmann::json::array({{{"hex", "00"}}, {{"hex", "016162"}}, {{"hex", "00"}}, {{"hex", "0063"}},
                              {{"hex", "ff"}}}),
       {"message ", "message 6162", "message 63",
        "InvalidData: WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"}},
      {"header 2", nlohmann::json::array({{{"hex", "02616263"}}}),
       {"InvalidData: WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"}},
      {"FRAG_MORE without payload after a pending fragment",
       nlohmann::json::array({{{"hex", "0161"}}, {{"hex", "01"}}, {{"hex", "0062"}}}),
       {"InvalidData: WebRTC FRAG_MORE fragment carries no payload"}},
      {"an empty message", nlohmann::json::array({{{"hex", "0061"}}, {{"hex", ""}}}), {"message 61", "end"}},
      {"a text message", nlohmann::json::array({{{"text", std::string(1, '\0') + "hi"}}, {{"hex", ""}}}),
       {"message 6869", "end"}},
      {"a message longer than one read", nlohmann::json::array({{{"hex", too_long}}}),
       {"Other: data channel read error: data channel message longer than the buffer"}},
      // A peer that stops mid-message: the half received message is never handed out, the reader sees the end.
      {"the channel closed after two FRAG_MORE fragments",
       nlohmann::json::array({{{"hex", "0061"}}, {{"hex", "0162"}}, {{"hex", "0163"}}, {{"close", "channel"}}}),
       {"message 61", "end"}},
      {"the peer connection closed after a FRAG_MORE fragment",
       nlohmann::json::array({{{"hex", "0162"}}, {{"close", "peer"}}}), {"end"}, closed_first},
      {"the channel closed at once", nlohmann::json::array({{{"close", "channel"}}}), {"end"}},
      {"the peer connection closed at once", nlohmann::json::array({{{"close", "peer"}}}), {"end"}, closed_first},
  };

  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& theirs = lab.add_namespace("aio");
  lab.add_veth(ours, "v0", theirs, "v1");
  lab.add_address(ours, "v0", "10.77.0.1/24");
  lab.add_address(theirs, "v1", "10.77.0.2/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    const auto offer_file = dir / "offer", answer_file = dir / "answer", stop_file = dir / "stop",
               send_file = dir / "send";
    write_file(send_file, c.sent.dump());
    velmora::testing::BackgroundProcess peer(
        theirs.wrap({velmora::testing::debian_python(),
                     (velmora::testing::component_dir() / "tests" / "oracles" / "aiortc_peer.py").string(), "answer",
                     offer_file.string(), answer_file.string(), stop_file.string(), send_file.string()}),
        {}, (dir / "peer.out").string(), (dir / "peer.err").string());
    std::vector<std::string> outcomes;
    ours.in([&] {
      testing::RuntimeIoContext io;
      const velmora::testing::RunOptions stop{.limit = 45s, .after_done = velmora::testing::AfterDone::Stop};
      auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, no_public_servers()), stop);
      ASSERT_TRUE(made) << made.error().message;
      WebRtcStream stream = std::move(*made);
      write_file(offer_file, stream.local_endpoint());
      auto applied = velmora::testing::run_coro(io, apply_answer(stream, wait_for_file(answer_file)), stop);
      ASSERT_TRUE(applied) << applied.error().message;
      while (outcomes.size() < c.outcomes.size()) {
        auto read = velmora::testing::run_coro(io, stream.next(), stop);
        if (!read) {
          outcomes.push_back(std::string(transport::io_error_kind_name(read.error().kind)) + ": " +
                             read.error().message);
          break;
        }
        if (!read->has_value()) {
          outcomes.push_back("end");
          break;
        }
        outcomes.push_back("message " + velmora::to_hex(**read));
      }
      // The reader's fault closed our peer connection; the stream does not recover.
      auto closed = time_until([&] { return stream.link_state_now().kind == LinkState::Kind::Closed; }, 10s);
      EXPECT_TRUE(closed) << "the peer connection was not closed after the stream ended";
      EXPECT_EQ(stream.link_state_now().reason, "closed");
      auto later = velmora::testing::run_coro(io, stream.next(), stop);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().message, "WebRTC connection closed: closed");
    });
    if (c.or_outcomes.empty() || outcomes != c.or_outcomes) {
      EXPECT_EQ(outcomes, c.outcomes);
    }
    write_file(stop_file, "stop");
    for (int i = 0; i < 1000 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
    peer.stop(2000ms);
    const std::string line = file_text(dir / "peer.out");
    ASSERT_FALSE(line.empty()) << "aiortc printed nothing: " << file_text(dir / "peer.err");
    EXPECT_EQ(nlohmann::json::parse(line)["sent"], c.sent.size()) << file_text(dir / "peer.err");
  }
}

// A peer that stops taking data mid-transfer (every datagram dropped): a send with a limit whose message no longer
// fits in the association's buffers fails with "WebRTC send timeout" (timed out) once the limit passed. Its
// background close holds the gate: a second send waiting there gets it only when the close is done, and fails
// with "WebRTC connection closed: closed"; so does a later send, without waiting.
TEST(AiortcInterop, SendsToAPeerThatStopsTakingData) {
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& theirs = lab.add_namespace("aio");
  lab.add_veth(ours, "v0", theirs, "v1");
  lab.add_address(ours, "v0", "10.77.0.1/24");
  lab.add_address(theirs, "v1", "10.77.0.2/24");
  velmora::testing::TempDir dir;
  const auto offer_file = dir / "offer", answer_file = dir / "answer", stop_file = dir / "stop";
  velmora::testing::BackgroundProcess peer(
      theirs.wrap({velmora::testing::debian_python(),
                   (velmora::testing::component_dir() / "tests" / "oracles" / "aiortc_peer.py").string(), "answer",
                   offer_file.string(), answer_file.string(), stop_file.string()}),
      {}, (dir / "peer.out").string(), (dir / "peer.err").string());
  constexpr std::uint64_t kLimitMs = 400;
  ours.in([&] {
    testing::RuntimeIoContext io;
    const velmora::testing::RunOptions stop{.limit = 45s, .after_done = velmora::testing::AfterDone::Stop};
    auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", kLimitMs, false, no_public_servers()),
                                           stop);
    ASSERT_TRUE(made) << made.error().message;
    WebRtcStream stream = std::move(*made);
    write_file(offer_file, stream.local_endpoint());
    auto applied = velmora::testing::run_coro(io, apply_answer(stream, wait_for_file(answer_file)), stop);
    ASSERT_TRUE(applied) << applied.error().message;
    velmora::testing::run_coro(io, echo_checks(stream, {1, 60'001}), stop);

    ours.command({"nft", "add table inet cut"});
    ours.command({"nft", "add chain inet cut in { type filter hook input priority 0 ; policy drop ; }"});
    ours.command({"nft", "add chain inet cut out { type filter hook output priority 0 ; policy drop ; }"});
    const velmora::Bytes big(32'000'000, 0x5a);
    const velmora::Bytes small(10, 0x01);
    const auto started = std::chrono::steady_clock::now();
    auto first = velmora::async::spawn(io, stream.send(big));
    // Later, so that its own gate limit ends after the first one's close (which takes far less than that).
    velmora::testing::run_coro(io, velmora::async::real_clock().sleep_for(250ms), stop);
    auto second = velmora::async::spawn(io, [](WebRtcStream& s, const velmora::Bytes& m) -> awaitable<std::pair<
                                                   velmora::Result<void, transport::IoError>, bool>> {
      auto sent = co_await s.send(m);
      co_return std::pair(std::move(sent), s.link_state_now().kind == LinkState::Kind::Closed);
    }(stream, small));
    auto first_result = velmora::testing::run_coro(io, first.join(), stop);
    const auto first_took = std::chrono::steady_clock::now() - started;
    auto second_result = velmora::testing::run_coro(io, second.join(), stop);
    ASSERT_TRUE(first_result && second_result);
    ASSERT_FALSE(*first_result) << "32 MB went to a silent peer";
    EXPECT_EQ(first_result->error().kind, transport::IoErrorKind::TimedOut);
    EXPECT_EQ(first_result->error().message, "WebRTC send timeout");
    EXPECT_GE(first_took, std::chrono::milliseconds(kLimitMs));
    ASSERT_FALSE(second_result->first);
    EXPECT_EQ(second_result->first.error().message, "WebRTC connection closed: closed");
    EXPECT_TRUE(second_result->second) << "the second send got the gate before the close was done";
    EXPECT_EQ(stream.link_state_now().reason, "closed");
    const auto later_start = std::chrono::steady_clock::now();
    auto later = velmora::testing::run_coro(io, stream.send(small), stop);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "WebRTC connection closed: closed");
    EXPECT_LT(std::chrono::steady_clock::now() - later_start, std::chrono::milliseconds(kLimitMs));
    ours.command({"nft", "delete table inet cut"});
  });
  write_file(stop_file, "stop");
  for (int i = 0; i < 1000 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
  peer.stop(2000ms);
}

// A peer that goes silent (every datagram between the namespaces dropped) is noticed within seconds: the stream
// reads "disconnected" after the quiet limit and "connected" again once the path is back; silent past the lost
// limit, the link closes with "failed". Idle all along: only the heartbeats and consent checks talk.
TEST(AiortcInterop, ALostPeerIsDisconnectedThenFailed) {
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& theirs = lab.add_namespace("aio");
  lab.add_veth(ours, "v0", theirs, "v1");
  lab.add_address(ours, "v0", "10.77.0.1/24");
  lab.add_address(theirs, "v1", "10.77.0.2/24");
  velmora::testing::TempDir dir;
  const auto offer_file = dir / "offer", answer_file = dir / "answer", stop_file = dir / "stop";
  velmora::testing::BackgroundProcess peer(
      theirs.wrap({velmora::testing::debian_python(),
                   (velmora::testing::component_dir() / "tests" / "oracles" / "aiortc_peer.py").string(), "answer",
                   offer_file.string(), answer_file.string(), stop_file.string()}),
      {}, (dir / "peer.out").string(), (dir / "peer.err").string());
  auto cut = [&ours] {
    ours.command({"nft", "add table inet cut"});
    ours.command({"nft", "add chain inet cut in { type filter hook input priority 0 ; policy drop ; }"});
    ours.command({"nft", "add chain inet cut out { type filter hook output priority 0 ; policy drop ; }"});
  };
  auto mend = [&ours] { ours.command({"nft", "delete table inet cut"}); };

  SetupOptions options = no_public_servers();
  // The default quiet limit (an idle path is heard every 1.5-2.5 s); a lost limit shorter than the default 30 s
  // to keep the test short.
  options.silence = PeerSilenceLimits{.disconnected_after = 5s, .failed_after = 12s};
  ours.in([&] {
    testing::RuntimeIoContext io;
    const velmora::testing::RunOptions stop{.limit = 45s, .after_done = velmora::testing::AfterDone::Stop};
    auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), stop);
    ASSERT_TRUE(made) << made.error().message;
    WebRtcStream stream = std::move(*made);
    write_file(offer_file, stream.local_endpoint());
    auto applied = velmora::testing::run_coro(io, apply_answer(stream, wait_for_file(answer_file)), stop);
    ASSERT_TRUE(applied) << applied.error().message;
    velmora::testing::run_coro(io, echo_checks(stream), stop);
    // Idle but alive: longer than the quiet limit without a message, still connected.
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(stream.disconnected().load()) << "an idle peer that answers is not disconnected";

    cut();
    auto noticed = time_until([&] { return stream.disconnected().load(); }, 8s);
    ASSERT_TRUE(noticed) << "a silent peer never read as disconnected";
    EXPECT_EQ(stream.link_state_now().kind, LinkState::Kind::Open) << "disconnected keeps the link";
    // Back on the path, traffic resumes (an idle side would hear the peer at its next heartbeat, seconds later
    // after unanswered ones).
    mend();
    velmora::testing::run_coro(io, echo_checks(stream), stop);
    auto back = time_until([&] { return !stream.disconnected().load(); }, 5s);
    EXPECT_TRUE(back) << "the peer heard again never read as connected";

    cut();
    auto failed = time_until([&] { return stream.link_state_now().kind == LinkState::Kind::Closed; }, 16s);
    ASSERT_TRUE(failed) << "a peer silent past the lost limit never failed";
    EXPECT_EQ(stream.link_state_now().reason, "failed");
    EXPECT_GE(*failed, 10s) << "failed only once the lost limit passed";
    if (debugging()) std::cerr << "disconnected after " << noticed->count() << " ms, failed after " << failed->count() << " ms\n";
    mend();
    EXPECT_TRUE(velmora::testing::run_coro(io, stream.peer_connection()->close(), stop));
  });
  write_file(stop_file, "stop");
  for (int i = 0; i < 300 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
  peer.stop(2000ms);
}

// coturn listening on `listen`:3478 (UDP, long-term credentials velmora / relay-test-pass), relaying from
// `relay_ip`; its log goes to DIR/turn.out. Fails the test with the reason when it does not start.
std::unique_ptr<velmora::testing::BackgroundProcess> start_coturn(const velmora::testing::NetNs& ns,
                                                                  const velmora::testing::TempDir& dir,
                                                                  const std::string& listen,
                                                                  const std::string& relay_ip) {
  if (!std::filesystem::exists("/usr/bin/turnserver") && !std::filesystem::exists("/usr/sbin/turnserver")) {
    throw std::runtime_error("coturn's turnserver is not installed (scripts/install-deps.sh installs it)");
  }
  auto turn = std::make_unique<velmora::testing::BackgroundProcess>(
      ns.wrap({"turnserver", "-n", "--listening-ip=" + listen, "--relay-ip=" + relay_ip, "--listening-port=3478",
               "--lt-cred-mech", "--user=velmora:relay-test-pass", "--realm=velmora.test", "--no-tls", "--no-dtls",
               "--no-cli", "--log-file=stdout", "--simple-log", "--verbose",
               "--pidfile=" + (dir / "turn.pid").string()}),
      std::map<std::string, std::string>{}, (dir / "turn.out").string(), (dir / "turn.err").string());
  const std::string listening = listen + ":3478";
  for (int i = 0; i < 1000 && file_text(dir / "turn.out").find(listening) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (file_text(dir / "turn.out").find(listening) == std::string::npos) {
    throw std::runtime_error("coturn did not listen: " + file_text(dir / "turn.out") + file_text(dir / "turn.err"));
  }
  return turn;
}

// coturn (Debian's turnserver) in a third namespace between ours and aiortc's, with long-term credentials. Ours
// and aiortc's have no route to each other and ours is relay_only, so the channel can only open through coturn's
// relay: the selected pair's local candidate is a relay one, coturn logs the allocation, and our close frees it.
TEST(TurnInterop, RelayOnlyStreamToAiortcOpensThroughCoturn) {
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& relay = lab.add_namespace("turn");
  auto& theirs = lab.add_namespace("aio");
  lab.add_veth(ours, "v0", relay, "r0");
  lab.add_veth(relay, "r1", theirs, "v1");
  lab.add_address(ours, "v0", "10.77.1.2/24");
  lab.add_address(relay, "r0", "10.77.1.1/24");
  lab.add_address(relay, "r1", "10.77.2.1/24");
  lab.add_address(theirs, "v1", "10.77.2.2/24");
  velmora::testing::TempDir dir;
  auto turn = start_coturn(relay, dir, "10.77.1.1", "10.77.2.1");
  const auto offer_file = dir / "offer", answer_file = dir / "answer", stop_file = dir / "stop";
  velmora::testing::BackgroundProcess peer(
      theirs.wrap({velmora::testing::debian_python(),
                   (velmora::testing::component_dir() / "tests" / "oracles" / "aiortc_peer.py").string(), "answer",
                   offer_file.string(), answer_file.string(), stop_file.string()}),
      {}, (dir / "peer.out").string(), (dir / "peer.err").string());

  SetupOptions options = no_public_servers();
  options.get_option = [](std::string_view key) {
    return key == "ice-servers" ? std::string("turn://velmora:relay-test-pass@10.77.1.1:3478") : std::string();
  };
  std::optional<std::pair<std::string, std::string>> pair;
  ours.in([&] {
    testing::RuntimeIoContext io;
    const velmora::testing::RunOptions stop{.limit = 45s, .after_done = velmora::testing::AfterDone::Stop};
    auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, true, options), stop);
    ASSERT_TRUE(made) << made.error().message;
    WebRtcStream stream = std::move(*made);
    write_file(offer_file, stream.local_endpoint());
    auto applied = velmora::testing::run_coro(io, apply_answer(stream, wait_for_file(answer_file)), stop);
    ASSERT_TRUE(applied) << applied.error().message;
    velmora::testing::run_coro(io, echo_checks(stream), stop);
    auto peer_connection = std::dynamic_pointer_cast<StackPeerConnection>(stream.peer_connection());
    ASSERT_TRUE(peer_connection);
    pair = peer_connection->selected_pair_types();
    write_file(stop_file, "stop");
    EXPECT_TRUE(velmora::testing::run_coro(io, stream.peer_connection()->close(), stop));
  });
  write_file(stop_file, "stop");
  for (int i = 0; i < 1000 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
  peer.stop(2000ms);
  turn->stop(2000ms);

  ASSERT_TRUE(pair) << "no selected pair";
  EXPECT_EQ(pair->first, "relay") << "remote: " << pair->second;
  const std::string log = file_text(dir / "turn.out");
  EXPECT_NE(log.find("ALLOCATE processed, success"), std::string::npos) << log;
  EXPECT_NE(log.find("username=<velmora>"), std::string::npos) << "the long-term credentials were used";
  // The close gave the relay back (a refresh with lifetime 0) instead of leaving it until it expires.
  const auto freed = log.find("refreshed, realm=<velmora.test>, username=<velmora>, lifetime=0");
  EXPECT_NE(freed, std::string::npos) << log;
  EXPECT_NE(log.find("REFRESH processed, success", freed), std::string::npos) << log;
  if (debugging()) std::cerr << "coturn: " << log << "\naiortc: " << file_text(dir / "peer.err") << "\n";
}

// Behind a NAT (a router namespace masquerading what leaves towards coturn), coturn's STUN answer gives a
// server-reflexive candidate with the router's outer address; without the NAT it would equal the host candidate
// and be dropped.
TEST(TurnInterop, CoturnStunGivesAServerReflexiveCandidateBehindANat) {
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& router = lab.add_namespace("nat");
  auto& relay = lab.add_namespace("turn");
  lab.add_veth(ours, "v0", router, "n0");
  lab.add_veth(router, "n1", relay, "r0");
  lab.add_address(ours, "v0", "10.77.3.2/24");
  lab.add_address(router, "n0", "10.77.3.1/24");
  lab.add_address(router, "n1", "10.77.4.1/24");
  lab.add_address(relay, "r0", "10.77.4.2/24");
  lab.add_route(ours, "default", "10.77.3.1");
  lab.enable_forwarding(router);
  router.command({"nft", "add table ip nat"});
  router.command({"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"});
  router.command({"nft", "add rule ip nat post oifname n1 masquerade"});
  velmora::testing::TempDir dir;
  auto turn = start_coturn(relay, dir, "10.77.4.2", "10.77.4.2");

  SetupOptions options = no_public_servers();
  options.get_option = [](std::string_view key) {
    return key == "ice-servers" ? std::string("stun:10.77.4.2:3478") : std::string();
  };
  std::vector<std::string> candidates;
  ours.in([&] {
    testing::RuntimeIoContext io;
    const velmora::testing::RunOptions stop{.limit = 45s, .after_done = velmora::testing::AfterDone::Stop};
    auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), stop);
    ASSERT_TRUE(made) << made.error().message;
    WebRtcStream stream = std::move(*made);
    candidates = velmora::testing::run_coro(
        io,
        [](WebRtcStream& s) -> awaitable<std::vector<std::string>> {
          std::vector<std::string> texts;
          while (auto text = co_await s.next_local_candidate()) texts.push_back(*text);
          co_return texts;
        }(stream),
        stop);
    EXPECT_TRUE(velmora::testing::run_coro(io, stream.peer_connection()->close(), stop));
  });
  turn->stop(2000ms);

  std::string all;
  bool srflx = false;
  for (const auto& text : candidates) {
    all += text + "\n";
    auto json = nlohmann::json::parse(text);
    const std::string line = json["candidate"].get<std::string>();
    if (line.find(" typ srflx") != std::string::npos) {
      srflx = true;
      EXPECT_NE(line.find(" 10.77.4.1 "), std::string::npos) << "the router's outer address: " << line;
      EXPECT_NE(line.find("raddr 10.77.3.2"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(srflx) << "candidates:\n" << all;
}

}  // namespace
}  // namespace service::webrtc
