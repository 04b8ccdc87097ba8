// Our stack against Debian's Chromium (headless, driven over DevTools by tests/oracles/chromium_peer.py) in both
// roles, across two network namespaces on a veth with default routes (Chromium gathers no host candidate
// without one). The page puts every message together from its fragments and sends it back whole, so a message
// comes back exactly only if both sides fragment and reassemble alike. Candidates cross as JSON texts in both
// directions: Chromium's go to add_remote_candidate, ours to the page's addIceCandidate unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "netns_peers.hpp"
#include "runtime_io_context.hpp"
#include "service/webrtc/setup.hpp"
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

awaitable<std::string> gathered_candidates(WebRtcStream& stream) {
  std::string lines;
  CandidateSink deliver = [&lines](std::string json) -> awaitable<velmora::Result<void, transport::IoError>> {
    lines += json + "\n";
    co_return velmora::Result<void, transport::IoError>{};
  };
  auto handed = co_await hand_off_local_candidates(stream, std::move(deliver));
  EXPECT_TRUE(handed) << handed.error().message;
  co_return lines;
}

awaitable<velmora::Result<void, transport::IoError>> add_candidates(WebRtcStream& stream, std::string lines) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "end") continue;
    auto added = co_await add_remote_candidate(stream, line);
    if (!added) co_return added;
  }
  co_return velmora::Result<void, transport::IoError>{};
}

// What the page's side does: see chromium_peer.py.
enum class PageRole { Answer, AnswerTampered, Offer, OfferExtra };

std::string role_name(PageRole role) {
  switch (role) {
    case PageRole::Answer:
      return "answer";
    case PageRole::AnswerTampered:
      return "answer-tampered";
    case PageRole::Offer:
      return "offer";
    case PageRole::OfferExtra:
      return "offer-extra";
  }
  return "";
}

// Runs `role` against the page; `with_stream` does the checks on our side once candidates were exchanged.
nlohmann::json run_against_chromium(PageRole role,
                                    const std::function<void(boost::asio::io_context&, WebRtcStream&)>& with_stream) {
  const bool we_offer = role == PageRole::Answer || role == PageRole::AnswerTampered;
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    throw std::runtime_error("Debian's chromium is not installed (scripts/install-deps.sh installs it)");
  }
  if (debugging()) velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Debug);
  velmora::testing::NetLab lab;
  auto& ours = lab.add_namespace("ours");
  auto& theirs = lab.add_namespace("chr");
  lab.add_veth(ours, "v0", theirs, "v1");
  lab.add_address(ours, "v0", "10.77.0.1/24");
  lab.add_address(theirs, "v1", "10.77.0.2/24");
  ours.command({"ip", "route", "add", "default", "via", "10.77.0.2"});
  theirs.command({"ip", "route", "add", "default", "via", "10.77.0.1"});
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess peer(
      theirs.wrap({velmora::testing::debian_python(),
                   (velmora::testing::component_dir() / "tests" / "oracles" / "chromium_peer.py").string(),
                   role_name(role), dir.path().string()}),
      {}, (dir / "peer.out").string(), (dir / "peer.err").string());

  ours.in([&] {
    testing::RuntimeIoContext io;
    const velmora::testing::RunOptions stop{.limit = 60s, .after_done = velmora::testing::AfterDone::Stop};
    std::optional<WebRtcStream> stream;
    if (we_offer) {
      auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, no_public_servers()), stop);
      ASSERT_TRUE(made) << made.error().message;
      stream.emplace(std::move(*made));
      write_file(dir / "offer", stream->local_endpoint());
      auto applied = velmora::testing::run_coro(io, apply_answer(*stream, wait_for_file(dir / "answer", 60s)), stop);
      ASSERT_TRUE(applied) << applied.error().message;
    } else {
      auto made = velmora::testing::run_coro(
          io, webrtc_stream_on_io_runtime(wait_for_file(dir / "offer", 60s), 0, false, no_public_servers()), stop);
      ASSERT_TRUE(made) << made.error().message;
      stream.emplace(std::move(*made));
      write_file(dir / "answer", stream->local_endpoint());
    }
    write_file(dir / "ours.candidates", velmora::testing::run_coro(io, gathered_candidates(*stream), stop) + "end\n");
    std::string theirs_text = wait_for_file(dir / "peer.candidates", 60s);
    auto added = velmora::testing::run_coro(io, add_candidates(*stream, theirs_text), stop);
    ASSERT_TRUE(added) << "Chromium's candidate refused: " << added.error().message;
    with_stream(io, *stream);
    write_file(dir / "stop", "stop");
    EXPECT_TRUE(velmora::testing::run_coro(io, stream->peer_connection()->close(), stop));
  });
  write_file(dir / "stop", "stop");
  for (int i = 0; i < 1500 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
  peer.stop(2000ms);
  std::string line;
  std::ifstream out(dir / "peer.out");
  std::getline(out, line);
  if (debugging() || line.empty()) {
    std::cerr << "driver: " << file_text(dir / "peer.err") << "\nchromium: " << file_text(dir / "chromium.err") << "\n";
  }
  if (line.empty()) throw std::runtime_error("the Chromium driver printed nothing");
  return nlohmann::json::parse(line);
}

void echo_every_size(boost::asio::io_context& io, WebRtcStream& stream) {
  const velmora::testing::RunOptions stop{.limit = 60s, .after_done = velmora::testing::AfterDone::Stop};
  velmora::testing::run_coro(io, echo_checks(stream, {0, 1, 59'999, 60'000, 60'001, 1'000'001}), stop);
}

void check_seen(const nlohmann::json& seen) {
  EXPECT_EQ(seen["messages"], nlohmann::json::array({0, 1, 59'999, 60'000, 60'001, 1'000'001}))
      << "the page put each message together whole";
  EXPECT_EQ(seen["errors"], nlohmann::json::array()) << seen.dump();
  EXPECT_LE(seen["largest_fragment"].get<int>(), 60'001) << "a 60,000-byte payload behind one header byte";
  EXPECT_EQ(seen["fragments"], 1 + 1 + 1 + 1 + 2 + 17);
  EXPECT_EQ(seen["state"], "connected");
  // Ours are handed over as they are ("sdpMid":""): the page says whether Chromium took them.
  std::cerr << "Chromium took " << seen["candidates_added"] << " of our candidate texts; refused: "
            << seen["candidate_errors"].dump() << "\n";
  EXPECT_GE(seen["candidates_added"].get<int>(), 1) << seen["candidate_errors"].dump();
}

TEST(ChromiumInterop, WeOfferChromiumAnswers) {
  const auto seen = run_against_chromium(PageRole::Answer, echo_every_size);
  check_seen(seen);
  EXPECT_EQ(seen["channels"][0]["label"], "bootstrap");
  EXPECT_EQ(seen["channels"][0]["ordered"], true);
}

// Chromium's offer, and once the first channel is up two more: the second ordered one is ignored and the
// unordered one rejected, both closed by us, while the first keeps echoing.
TEST(ChromiumInterop, ChromiumOffersWeAnswerAndCloseItsExtraChannels) {
  const auto seen = run_against_chromium(PageRole::OfferExtra, echo_every_size);
  check_seen(seen);
  auto closed = seen["closed"].get<std::vector<std::string>>();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"loose", "second"})) << seen.dump();
}

// Chromium's answer with one digit of its a=fingerprint changed: its certificate no longer matches, so the
// connection fails after the DTLS handshake and the channel never opens (Chromium, whose check of ours passed,
// may still call itself connected).
TEST(ChromiumInterop, ATamperedFingerprintIsRefused) {
  const auto seen = run_against_chromium(PageRole::AnswerTampered, [](boost::asio::io_context&, WebRtcStream& stream) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && stream.link_state_now().kind == LinkState::Kind::Connecting) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(stream.link_state_now().kind, LinkState::Kind::Closed);
    EXPECT_EQ(stream.link_state_now().reason, "failed");
  });
  EXPECT_EQ(seen["messages"], nlohmann::json::array()) << "nothing crossed the refused connection";
}

}  // namespace
}  // namespace service::webrtc
