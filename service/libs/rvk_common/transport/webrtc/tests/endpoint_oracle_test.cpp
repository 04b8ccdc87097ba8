// The endpoint texts judged by Python's base64 and json modules: which bodies are canonical Base64, which JSON
// texts are accepted descriptions, and what an endpoint written here holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "service/config/protection.hpp"
#include "service/webrtc/endpoint.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::webrtc {
namespace {

// Sends one JSON request to the script and parses what it prints. A script that exits with an
// error throws here, so a broken oracle cannot pass for a verdict. Each test puts its whole table
// into one request, which costs one Python run per test.
nlohmann::json ask_python(const nlohmann::json& request) {
  auto result = velmora::testing::run_oracle("endpoint_oracle.py", {}, request.dump());
  if (result.exit_code != 0) throw std::runtime_error("endpoint_oracle.py failed: " + result.err);
  return nlohmann::json::parse(result.out);
}

std::string base64_of(std::string_view text) { return velmora::base64_encode(velmora::bytes_of(text)); }

// Builds many small variations of a few valid bodies and compares our decoder's verdict on each
// with Python's. No outcome is written down here, so a seed or a variation can be added without
// working out its result.
TEST(EndpointOracle, Base64BodiesAsPythonJudgesThem) {
  const std::string offer_json =
      nlohmann::json{{"type", "offer"}, {"sdp", testing::offer_sdp()}}.dump();
  std::vector<std::string> bodies;
  // The seeds cover both kinds of padding: "{}", "xy" and the two-byte character end in one '=',
  // while the 7-byte object and the 40-byte cut of the offer end in two. Most of them are not
  // descriptions at all, which is fine because only decoding is judged.
  for (std::string_view seed : {std::string_view("{}"), std::string_view("{\"a\":1}"), std::string_view("xy"),
                                std::string_view("\xc3\xa9"), std::string_view(offer_json).substr(0, 40)}) {
    const std::string body = base64_of(seed);
    bodies.push_back(body);
    // Cuts one to five characters off the end but never the whole body: "e30=" gives "e30", "e3"
    // and "e". An empty body would mean something else, namely that no description was given.
    for (std::size_t cut = 1; cut < std::min<std::size_t>(body.size(), 6); ++cut) {
      bodies.push_back(body.substr(0, body.size() - cut));
    }
    bodies.push_back(body + "=");
    bodies.push_back(body + "====");
    bodies.push_back(" " + body);
    bodies.push_back(body + "\n");
    // Puts '=' in the middle, characters of the URL-safe alphabet and one outside both alphabets
    // at every third position. Some changes still give valid Base64, and a few leave the body as
    // it was.
    for (std::size_t i = 0; i < body.size(); i += 3) {
      for (char c : {'=', 'A', 'B', '+', '-', '_', '/', '*'}) {
        std::string changed = body;
        changed[i] = c;
        bodies.push_back(changed);
      }
    }
    // The last significant character with each of its low bits set in turn.
    if (body.ends_with('=')) {
      // Finds the character before the padding, in "e30=" the '0' at index 2. Its low two bits
      // (four with "==") encode nothing and must be zero. The replacements have the values 1, 2,
      // 3, 5, 17, 49, 53 and 63, each with some of those bits set, so none of them is canonical.
      const auto last = body.find('=') - 1;
      for (char c : {'B', 'C', 'D', 'F', 'R', 'x', '1', '/'}) {
        std::string changed = body;
        changed[last] = c;
        bodies.push_back(changed);
      }
    }
  }
  // Proper Base64 of bytes that are not UTF-8: a byte that never occurs, a sequence cut short, the
  // surrogate U+D800, a stray continuation byte and a code point above U+10FFFF.
  for (std::string_view raw : {"\xff", "\xc3", "\xed\xa0\x80", "a\x80", "\xf4\x90\x80\x80"}) {
    bodies.push_back(base64_of(raw));
  }

  auto verdicts = ask_python({{"bodies", bodies}})["bodies"];
  ASSERT_EQ(verdicts.size(), bodies.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string verdict = verdicts[i];
    auto ours = description_from_endpoint(std::string(kEndpointPrefix) + bodies[i]);
    // "ok" means only that Base64 and UTF-8 were passed. A body such as the encoded "xy" still
    // fails later as JSON, with another message, and counts as "ok" here. The two stages are told
    // apart by their exact error messages, so rewording those breaks this test.
    std::string mine = "ok";
    if (!ours && ours.error().message == "Failed to decode Base64 SDP") mine = "base64";
    if (!ours && ours.error().message == "Failed to convert decoded bytes to UTF-8") mine = "utf8";
    EXPECT_EQ(mine, verdict) << "body \"" << bodies[i] << "\"";
    if (verdict == "ok") ++accepted;
  }
  EXPECT_GE(accepted, 5u);  // the unchanged seeds, so the table exercises both outcomes
}

TEST(EndpointOracle, JsonTextsAsPythonJudgesThem) {
  // Already quoted and escaped by dump(), so it can be pasted into the texts below as a complete
  // JSON string.
  const std::string sdp = nlohmann::json(testing::offer_sdp()).dump();
  const std::vector<std::string> texts = {
      R"({"type":"offer","sdp":)" + sdp + "}",
      R"({"sdp":)" + sdp + R"(,"type":"answer"})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"type":"offer"})",
      R"({"type":"offer"})",
      R"({"sdp":)" + sdp + "}",
      R"({"type":"Offer","sdp":)" + sdp + "}",
      R"({"type":"rollback","sdp":)" + sdp + R"(,"ice_policy":"all","z":{"a":[1,2,{"b":null}]}})",
      R"(["offer",)" + sdp + "]",
      R"(["offer"])",
      R"(["offer",)" + sdp + ",3]",
      R"([)" + sdp + R"(,"offer"])",
      R"({"type":"offer","sdp":)" + sdp + "} ",
      R"({"type":"offer","sdp":)" + sdp + "}x",
      R"({"type":"offer","sdp":)" + sdp + "}{}",
      R"({"type":"offer","sdp":)" + sdp + ",}",
      R"({"type":"offer","sdp":)" + sdp + R"(,"n":NaN})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"n":1e999})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"n":-0.0e+1})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"n":01})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"s":"\ud83d\ude00"})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"s":"\x"})",
      "{\"type\":\"offer\",\"sdp\":" + sdp + ",\"s\":\"a\tb\"}",
      "\xef\xbb\xbf{\"type\":\"offer\",\"sdp\":" + sdp + "}",
      R"({"type":"offer","sdp":)" + sdp + R"(,"type ":"x"})",
      R"({"type":"offer","sdp":)" + sdp + R"(,"t\u0079pe":"offer"})",
      R"({"type":"offer","sdp":true})",
      R"("offer")",
      R"(null)",
      "",
      " \t\r\n",
  };
  auto verdicts = ask_python({{"json_texts", texts}})["json_texts"];
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ours = session_description_from_json(texts[i]);
    // A null verdict means that Python refuses the text; otherwise the entry is a pair of type
    // name and SDP, and both must agree with what we read.
    if (verdicts[i].is_null()) {
      EXPECT_FALSE(ours) << "accepted what Python refuses, text " << i;
    } else {
      ASSERT_TRUE(ours) << "text " << i << ": " << ours.error().message;
      EXPECT_EQ(sdp_type_name(ours->type), verdicts[i][0].get<std::string>()) << "text " << i;
      EXPECT_EQ(ours->sdp, verdicts[i][1].get<std::string>()) << "text " << i;
    }
  }
}

TEST(EndpointOracle, WrittenEndpointsAsPythonReadsThem) {
  std::string lf_sdp;
  // The same offer with bare LF line ends, to show that the writer's output does not depend on
  // which line ends it was given.
  for (char c : testing::offer_sdp()) {
    if (c != '\r') lf_sdp += c;
  }
  // Holds what JSON must escape or keep whole: a two-byte character, quotes, a backslash, a
  // control character and a tab.
  const std::string unicode_sdp = "v=0\na=fingerprint:sha-256 AA\ns=\xc3\xa9 \"q\" \\ \x01\t\n";
  std::vector<std::string> endpoints;
  for (const auto& [sdp, relay_only] : std::vector<std::pair<std::string, bool>>{
           {testing::offer_sdp(), false}, {lf_sdp, true}, {unicode_sdp, false}}) {
    // Only the second of the three is written with relay_only set, and that is the one expected to
    // lack "ice_policy" below.
    auto endpoint = endpoint_from_description(SessionDescription{SdpType::Answer, sdp}, relay_only);
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    endpoints.push_back(*endpoint);
  }
  auto read = ask_python({{"endpoints", endpoints}})["endpoints"];
  ASSERT_EQ(read.size(), 3u);
  const std::vector<std::string> with_policy = {"ice_policy", "sdp", "type"};
  const std::vector<std::string> without = {"sdp", "type"};
  EXPECT_EQ(read[0]["keys"].get<std::vector<std::string>>(), with_policy);
  EXPECT_EQ(read[1]["keys"].get<std::vector<std::string>>(), without);
  EXPECT_EQ(read[2]["keys"].get<std::vector<std::string>>(), with_policy);
  for (const auto& entry : read) {
    EXPECT_TRUE(entry["compact"].get<bool>());
    EXPECT_EQ(entry["type"], "answer");
    const std::string sdp = entry["sdp"];
    EXPECT_EQ(sdp.find("a=candidate:"), std::string::npos);
    EXPECT_EQ(sdp.find("a=end-of-candidates"), std::string::npos);
    for (std::size_t i = 0; i < sdp.size(); ++i) {
      if (sdp[i] == '\n') {
        // Every LF must follow a CR. The test i > 0 comes first so that a text starting with LF
        // fails the check instead of reading before the string.
        EXPECT_TRUE(i > 0 && sdp[i - 1] == '\r');
      }
    }
    EXPECT_TRUE(sdp.ends_with("\r\n"));
  }
  EXPECT_EQ(read[0]["sdp"], read[1]["sdp"]);
  // Apart from the line ends nothing has changed: the tab before the last line end is kept and the
  // special characters come back as they went in.
  EXPECT_EQ(read[2]["sdp"], "v=0\r\na=fingerprint:sha-256 AA\r\ns=\xc3\xa9 \"q\" \\ \x01\t\r\n");
}

}  // namespace
}  // namespace service::webrtc
