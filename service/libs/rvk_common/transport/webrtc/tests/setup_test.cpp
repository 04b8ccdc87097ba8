// The set-up of a stream on our stack, on loopback and without a peer: the role the endpoint selects, the options
// it reads, and how the session cache lets a repeated set-up for the same offer share its peer connection.
#include "service/webrtc/setup.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "eventually.hpp"
#include "runtime_io_context.hpp"
#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/sctp.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::webrtc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

const velmora::testing::RunOptions kStop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};

// The options a set-up reads, in order; every one reads as absent.
struct OptionReads {
  std::mutex mutex;
  std::vector<std::string> keys;

  SetupOptions options() {
    SetupOptions out{.local_addresses = {"127.0.0.1"}};
    out.ice_server_settings.builtin_stun_urls.clear();  // nothing leaves the machine
    out.get_option = [this](std::string_view key) {
      std::lock_guard lock(mutex);
      keys.emplace_back(key);
      return std::string();
    };
    return out;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(keys, {});
  }
};

// The peer connection cached under `key`, or null.
std::shared_ptr<PeerConnection> cached_peer(boost::asio::io_context& io, const std::string& key) {
  return velmora::testing::run_coro(
      io,
      [](std::string wanted) -> awaitable<std::shared_ptr<PeerConnection>> {
        auto locked = co_await webrtc_session_cache().lock();
        auto it = locked.entries.find(wanted);
        co_return it == locked.entries.end() ? nullptr : it->second.peer_connection();
      }(key),
      kStop);
}

// The JSON text inside an endpoint.
std::string endpoint_json(std::string_view endpoint) {
  auto body = velmora::base64_decode(endpoint.substr(kEndpointPrefix.size()));
  return body ? std::string(body->begin(), body->end()) : std::string("not Base64");
}

std::size_t cache_size(boost::asio::io_context& io) {
  return velmora::testing::run_coro(
      io,
      []() -> awaitable<std::size_t> {
        auto locked = co_await webrtc_session_cache().lock();
        co_return locked.entries.size();
      }(),
      kStop);
}

TEST(SetupWebRtcStream, RolesOptionsAndTheSessionCache) {
  testing::RuntimeIoContext io;
  OptionReads reads;
  const std::vector<std::string> both_options = {"allow-webrtc-congestion-control", "ice-servers"};
  std::vector<WebRtcStream> made;

  // No description, in both spellings: this side offers, and its stream is cached under "offer:".
  for (std::string_view endpoint : {"", "webrtc://"}) {
    auto offerer = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(std::string(endpoint), 0, false,
                                                                              reads.options()), kStop);
    ASSERT_TRUE(offerer) << offerer.error().message;
    auto offer = description_from_endpoint(offerer->local_endpoint());
    ASSERT_TRUE(offer && *offer) << endpoint;
    EXPECT_EQ((*offer)->description.type, SdpType::Offer) << endpoint;
    EXPECT_EQ(cached_peer(io, "offer:" + offerer->key()), offerer->peer_connection()) << endpoint;
    EXPECT_EQ(reads.take(), both_options) << endpoint;
    made.push_back(std::move(*offerer));
  }
  const std::string peer_offer = made.front().local_endpoint();
  const std::string answer_key = "answer:" + made.front().key();

  // The peer's offer: this side answers, under "answer:" and the offer's fingerprint.
  auto first = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(peer_offer, 0, false, reads.options()),
                                          kStop);
  ASSERT_TRUE(first) << first.error().message;
  auto answer = description_from_endpoint(first->local_endpoint());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->description.type, SdpType::Answer);
  EXPECT_EQ(cached_peer(io, answer_key), first->peer_connection());
  EXPECT_EQ(reads.take(), both_options);

  // Again while the first is alive: its record, no option read, no new peer connection.
  {
    velmora::log::ScopedLogCapture capture;
    auto second = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(peer_offer, 5000, false,
                                                                             reads.options()), kStop);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->peer_connection(), first->peer_connection());
    EXPECT_EQ(second->send_timeout_ms(), 0u) << "a reused record keeps its send timeout";
    EXPECT_TRUE(reads.take().empty());
    EXPECT_EQ(capture.count(velmora::log::Level::Debug, "Start webrtc with cached peer"), 1u);
  }

  // Another relay_only: the cached one is skipped with its reason, and the new record replaces it.
  {
    velmora::log::ScopedLogCapture capture;
    auto relayed = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(peer_offer, 0, true, reads.options()),
                                              kStop);
    ASSERT_TRUE(relayed) << relayed.error().message;
    EXPECT_NE(relayed->peer_connection(), first->peer_connection());
    EXPECT_EQ(capture.count(velmora::log::Level::Debug, "Ignoring cached webrtc peer (relay_only false, wanted true)"),
              1u);
    EXPECT_EQ(capture.count("Start webrtc with cached peer"), 0u);
    EXPECT_EQ(cached_peer(io, answer_key), relayed->peer_connection());
    EXPECT_EQ(reads.take(), both_options);
    EXPECT_TRUE(endpoint_json(relayed->local_endpoint()).starts_with(R"({"sdp":"v=0\r\n)"))
        << "a relay_only endpoint names no ice_policy: " << endpoint_json(relayed->local_endpoint());
    EXPECT_TRUE(endpoint_json(first->local_endpoint()).starts_with(R"({"ice_policy":"all","sdp":"v=0\r\n)"))
        << endpoint_json(first->local_endpoint());
    made.push_back(std::move(*relayed));
  }

  // A cached record that is disconnected or abandoned is skipped with equal values, and the new record replaces it.
  for (const char* why : {"disconnected", "abandoned"}) {
    velmora::log::ScopedLogCapture capture;
    auto cached = cached_peer(io, answer_key);
    auto& skipped = made.back();
    ASSERT_EQ(skipped.peer_connection(), cached) << why;
    (std::string_view(why) == "disconnected" ? skipped.disconnected() : skipped.handoff().abandoned).store(true);
    auto again = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(peer_offer, 0, true, reads.options()),
                                            kStop);
    ASSERT_TRUE(again) << why << ": " << again.error().message;
    EXPECT_NE(again->peer_connection(), cached) << why;
    EXPECT_EQ(capture.count(velmora::log::Level::Debug, "Ignoring cached webrtc peer (relay_only true, wanted true)"),
              1u)
        << why;
    EXPECT_EQ(cached_peer(io, answer_key), again->peer_connection()) << why;
    EXPECT_EQ(reads.take(), both_options) << why;
    made.push_back(std::move(*again));
  }

  // An unreadable endpoint fails before any option is read, and the cache is left as it was.
  const std::size_t entries = cache_size(io);
  auto unreadable = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("webrtc:/", 0, false, reads.options()),
                                               kStop);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Invalid WebRTC endpoint format");
  EXPECT_TRUE(reads.take().empty());
  EXPECT_EQ(cache_size(io), entries);

  made.push_back(std::move(*first));
  for (auto& stream : made) EXPECT_TRUE(velmora::testing::run_coro(io, stream.peer_connection()->close(), kStop));
}

// An offering stream whose answer never comes stays Connecting: a send with a limit fails after it with
// "WebRTC connect timeout" and takes no permit (the next one fails the same way, not at the gate); one without a
// limit waits on. Once its peer connection is closed, sends and reads fail with "WebRTC connection closed: closed".
TEST(SetupWebRtcStream, SendsOnAStreamThatNeverOpens) {
  testing::RuntimeIoContext io;
  OptionReads reads;
  const velmora::Bytes message = {1, 2, 3};
  auto limited = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 150, false, reads.options()), kStop);
  ASSERT_TRUE(limited) << limited.error().message;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = velmora::testing::run_coro(io, limited->send(message), kStop);
    ASSERT_FALSE(sent) << attempt;
    EXPECT_EQ(sent.error().kind, transport::IoErrorKind::TimedOut) << attempt;
    EXPECT_EQ(sent.error().message, "WebRTC connect timeout") << attempt;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << attempt;
  }

  auto unlimited = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, reads.options()), kStop);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  auto waiting = velmora::testing::run_coro(
      io, velmora::async::timeout(velmora::async::real_clock(), 300ms, unlimited->send(message)), kStop);
  EXPECT_FALSE(waiting) << "a send without a limit returned before its link opened";

  for (auto* stream : {&*limited, &*unlimited}) {
    EXPECT_TRUE(velmora::testing::run_coro(io, stream->peer_connection()->close(), kStop));
    EXPECT_TRUE(testing::eventually([&] { return stream->link_state_now().kind == LinkState::Kind::Closed; }));
    auto sent = velmora::testing::run_coro(io, stream->send(message), kStop);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "WebRTC connection closed: closed");
    auto read = velmora::testing::run_coro(io, stream->next(), kStop);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, transport::IoErrorKind::Other);
    EXPECT_EQ(read.error().message, "WebRTC connection closed: closed");
  }
}

// Endpoints the set-up refuses. What cannot be read fails before any option is read or any peer connection made;
// an offer our stack refuses fails with the stack's error after the options were read and its peer connection
// made. Neither leaves a cache entry, also when repeated.
TEST(SetupWebRtcStream, RefusedEndpointsFailWithTheirErrorAndLeaveNoCacheEntry) {
  testing::RuntimeIoContext io;
  OptionReads reads;
  auto offerer = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, reads.options()), kStop);
  ASSERT_TRUE(offerer) << offerer.error().message;
  auto offer = description_from_endpoint(offerer->local_endpoint());
  ASSERT_TRUE(offer && *offer);
  const std::string sdp = (*offer)->description.sdp;
  EXPECT_TRUE(velmora::testing::run_coro(io, offerer->peer_connection()->close(), kStop));
  // Its entry leaves the cache once the close is reported.
  ASSERT_TRUE(testing::eventually([&] { return cached_peer(io, "offer:" + offerer->key()) == nullptr; }));
  (void)reads.take();

  const auto with_sdp = [](std::string text) {
    auto made = endpoint_from_description(SessionDescription{SdpType::Offer, std::move(text)}, false);
    return made ? *made : std::string("not made");
  };
  const auto of_json = [](std::string_view json) {
    return std::string(kEndpointPrefix) + velmora::base64_encode(velmora::Bytes(json.begin(), json.end()));
  };
  const auto edited = [&](const char* pattern, const char* with) {
    return with_sdp(std::regex_replace(sdp, std::regex(pattern), with));
  };
  struct Case {
    const char* name;
    std::string endpoint;
    std::string message;
    bool peer_made;  // the failure comes after the options were read and a peer connection made
  };
  const Case cases[] = {
      {"another scheme", "https://x", "Invalid WebRTC endpoint format", false},
      {"padding stripped", "webrtc://eyJ0eXBlIjoib2ZmZXIifQ", "Failed to decode Base64 SDP", false},
      {"not UTF-8", of_json("\xff\xfe"), "Failed to convert decoded bytes to UTF-8", false},
      {"no sdp key", of_json(R"({"type":"offer"})"), "missing field `sdp`", false},
      {"no fingerprint", edited("a=fingerprint:[^\r]*\r\n", ""), "SDP fingerprint attribute not found", false},
      // The fingerprint moved to the session level, so that the key is still found.
      {"no application section",
       with_sdp(std::regex_replace(std::regex_replace(sdp, std::regex("a=fingerprint:[^\r]*\r\n"), ""),
                                   std::regex("(t=[^\r]*\r\n)([\\s\\S]*)m=application"),
                                   "$1a=fingerprint:sha-256 AB:CD\r\n$2m=audio")),
       "SDP has no application section", true},
      {"no ICE credentials", edited("a=ice-ufrag:[^\r]*\r\n", ""), "SDP has no ICE credentials", true},
      {"a DTLS role not understood", edited("a=setup:actpass", "a=setup:holdconn"),
       "SDP setup attribute is not understood", true},
  };
  const std::vector<std::string> both_options = {"allow-webrtc-congestion-control", "ice-servers"};
  const std::size_t entries = cache_size(io);
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime(c.endpoint, 0, false, reads.options()),
                                             kStop);
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().message, c.message) << c.name;
      EXPECT_EQ(reads.take(), c.peer_made ? both_options : std::vector<std::string>{}) << c.name;
      EXPECT_EQ(cache_size(io), entries) << c.name;
    }
  }
}

TEST(SetupWebRtcStream, OnlyTheExactYAllowsCongestionControl) {
  testing::RuntimeIoContext io;
  struct Case {
    std::string value;
    bool switch_set;  // congestion control off
  };
  const Case cases[] = {{"Y", false}, {"", true}, {"y", true}, {"Yes", true}, {"YES", true}, {" Y", true},
                        {"Y ", true}, {"N", true}, {"Y", false}, {"1", true}};
  for (const auto& c : cases) {
    SetupOptions options{.local_addresses = {"127.0.0.1"}};
    options.ice_server_settings.builtin_stun_urls.clear();
    options.get_option = [value = c.value](std::string_view key) {
      return key == "allow-webrtc-congestion-control" ? value : std::string();
    };
    auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, options), kStop);
    ASSERT_TRUE(made) << '"' << c.value << "\": " << made.error().message;
    EXPECT_EQ(sctp_congestion_control_off(), c.switch_set) << '"' << c.value << '"';
    EXPECT_TRUE(velmora::testing::run_coro(io, made->peer_connection()->close(), kStop));
  }
}

}  // namespace
}  // namespace service::webrtc
