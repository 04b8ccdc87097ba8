// Reading the candidates a peer trickles: our JSON form, a browser's (other members and a non-empty sdpMid),
// the bare text with or without "a=", and the end of candidates; refused are texts that are not candidates or
// would break the SDP line they become.
#include <gtest/gtest.h>

#include "service/webrtc/local_candidate.hpp"

namespace service::webrtc {
namespace {

TEST(RemoteCandidate, ReadsEveryFormAPeerSends) {
  const std::string host = "candidate:1 1 UDP 2015363327 10.77.0.1 50000 typ host";
  const std::string browser =
      "candidate:842163049 1 udp 1677729535 10.0.0.1 56000 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag "
      "abcd network-cost 999";
  // An empty `line` stands for a successful read that means the end of candidates, which is
  // different from a refused text.
  struct Case {
    std::string text;
    std::optional<std::string> line;
  };
  // The first case is a round trip: substr(10) cuts off "candidate:", which local_candidate_json
  // puts back. Whatever the form, the result carries "a=" exactly once, even where the JSON member
  // already had it.
  const Case cases[] = {
      {*local_candidate_json(host.substr(10)), "a=" + host},
      {R"({"sdpMid":"0","candidate":")" + browser + R"(","sdpMLineIndex":0,"usernameFragment":"abcd"})",
       "a=" + browser},
      {host, "a=" + host},
      {"a=" + host, "a=" + host},
      {R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})", std::nullopt},
      {R"({"candidate":"a=)" + host + R"("})", "a=" + host},
  };
  for (const auto& c : cases) {
    auto read = read_remote_candidate(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.line) << c.text;
  }
}

TEST(RemoteCandidate, RefusesWhatIsNoCandidate) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Text that opens with a brace is judged as JSON, and trailing characters or invalid UTF-8 spoil
  // it; anything else counts as bare text, so the array fails on its prefix. An empty bare text is
  // refused, although an empty candidate member is accepted above. The line break is written as
  // JSON escapes, so it only appears once the member is decoded. The NUL case passes its length
  // explicitly, because a string built from the pointer alone would stop at "host" and lose the
  // byte under test.
  const Case cases[] = {
      {"", "candidate text does not begin with \"candidate:\""},
      {"candidate:", "candidate text does not begin with \"candidate:\""},
      {"a=end-of-candidates", "candidate text does not begin with \"candidate:\""},
      {R"({"candidate":"typ host"})", "candidate text does not begin with \"candidate:\""},
      {"{\"candidate\":", "candidate JSON is not an object"},
      {R"({"candidate":"candidate:1 1 UDP 1 10.0.0.1 1 typ host"} x)", "candidate JSON is not an object"},
      {R"(["candidate:1 1 UDP 1 10.0.0.1 1 typ host"])", "candidate text does not begin with \"candidate:\""},
      {R"({"sdpMid":""})", "candidate JSON without a candidate text"},
      {R"({"candidate":null})", "candidate JSON without a candidate text"},
      {R"({"candidate":7})", "candidate JSON without a candidate text"},
      {R"({"candidate":"candidate:1 1 UDP 1 10.0.0.1 1 typ host\r\na=fingerprint:sha-256 00"})",
       "candidate text is not one line"},
      {std::string("candidate:1 1 UDP 1 10.0.0.1 1 typ host\0", 41), "candidate text is not one line"},
      {"{\"candidate\":\"candidate:\xff\"}", "candidate JSON is not an object"},
  };
  for (const auto& c : cases) {
    auto read = read_remote_candidate(c.text);
    ASSERT_FALSE(read) << c.text;
    // Comparing the exact message shows that a text was refused for its own reason and not by some
    // other check.
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace service::webrtc
