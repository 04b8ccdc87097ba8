// The local candidate's JSON text read by Python's json module: key order, values, compact form.
#include <gtest/gtest.h>

#include "service/webrtc/local_candidate.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::webrtc {
namespace {

TEST(LocalCandidateJson, AsPythonReadsIt) {
  // The text ends in a quote, q, a backslash and a quote, the characters that JSON must escape.
  const std::string attribute = "1 1 UDP 2015363327 10.0.0.1 50000 typ host \"q\\\"";
  auto json = local_candidate_json(attribute);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"candidate":"candidate:1 1 UDP 2015363327 10.0.0.1 50000 typ host \"q\\\"",)"
                   R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  // The pairs hook keeps the members as a list, so their order stays visible. Writing them back
  // compactly must give the same text; a repeated key would collapse in the dict and fail the
  // assertion.
  auto python = velmora::testing::run_python(
      "import json,sys\n"
      "text = sys.stdin.read()\n"
      "pairs = json.loads(text, object_pairs_hook=lambda kv: kv)\n"
      "assert text == json.dumps(dict(pairs), separators=(',', ':')), text\n"
      "print(json.dumps(pairs))\n",
      {}, *json);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "[[\"candidate\", \"candidate:" + std::string("1 1 UDP 2015363327 10.0.0.1 50000 typ host ") +
                            "\\\"q\\\\\\\"\"], [\"sdpMid\", \"\"], [\"sdpMLineIndex\", 0], "
                            "[\"usernameFragment\", null]]\n");
  // The byte 0xFF occurs nowhere in valid UTF-8, so no JSON text can carry it and an error is
  // expected.
  EXPECT_FALSE(local_candidate_json("\xff"));
}

}  // namespace
}  // namespace service::webrtc
