/*
 * Checks the text form of a WebRTC endpoint in both directions. Reading passes through several
 * layers, the prefix, Base64, UTF-8, JSON and finally the SDP, and the tables pin down the error
 * kind and message each layer gives. Writing is checked for the lines it drops, its line ends and
 * the exact JSON it produces. The last test joins both directions and reads back what was written.
 * The small helpers build well-formed outer layers, so that a test reaches the layer it is about.
 */
#include "service/webrtc/endpoint.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "service/config/protection.hpp"
#include "service/webrtc/session_description.hpp"
#include "velmora/base/base64.hpp"

namespace service::webrtc {
namespace {

using transport::IoErrorKind;

// Encodes the text without looking at it, so broken JSON still arrives in a faultless Base64 body
// and its error must come from the JSON reader.
std::string endpoint_of_json(std::string_view json) {
  return std::string(kEndpointPrefix) + velmora::base64_encode(velmora::bytes_of(json));
}

// Escapes only CR, LF, the quote and the backslash, which is enough for the offer: a line "v=0"
// with its CR LF becomes v=0\r\n in visible escapes. A text with other control characters would
// give invalid JSON.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

TEST(DescriptionFromEndpoint, TextFaults) {
  struct Case {
    const char* name;
    std::string endpoint;
    IoErrorKind kind;
    const char* message;
  };
  const std::string empty_json_body = endpoint_of_json("");
  // Most bodies are variations of "e30=", the encoding of "{}". In "e31=" the '1' has the value
  // 53, binary 110101, and its low two bits belong to no byte, so it is refused instead of being
  // read as "{}". "-_-_" has a proper length and fails by its alphabet alone. "/w==" decodes to
  // the single byte 0xFF, so it passes Base64 and fails as UTF-8. The last row passes both, and
  // from there on the kind is InvalidData instead of InvalidInput.
  const Case cases[] = {
      {"prefix without its last slash", "webrtc:/", IoErrorKind::InvalidInput, "Invalid WebRTC endpoint format"},
      {"other prefix", "webrtc:/xeyJ0eXBlIjoib2ZmZXIifQ==", IoErrorKind::InvalidInput,
       "Invalid WebRTC endpoint format"},
      {"upper-case prefix", "WEBRTC://e30=", IoErrorKind::InvalidInput, "Invalid WebRTC endpoint format"},
      {"padding stripped", "webrtc://e30", IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"},
      {"too much padding", "webrtc://e30==", IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"},
      {"URL-safe alphabet", "webrtc://-_-_", IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"},
      {"white space inside", "webrtc://e3 0=", IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"},
      {"trailing bits set", "webrtc://e31=", IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"},
      {"not UTF-8", "webrtc:///w==", IoErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8"},
      {"JSON of another shape", endpoint_of_json("{}"), IoErrorKind::InvalidData, "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto result = description_from_endpoint(c.endpoint);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// Success and presence are separate here: the result itself holds no error, but the optional
// inside it is empty. A caller must test both before using a description.
TEST(DescriptionFromEndpoint, EmptyTextsMeanThisSideOffers) {
  for (std::string_view endpoint : {"", "webrtc://"}) {
    auto result = description_from_endpoint(endpoint);
    ASSERT_TRUE(result) << endpoint << ": " << result.error().message;
    EXPECT_FALSE(result->has_value()) << endpoint;
  }
}

TEST(DescriptionFromEndpoint, PeerJsonForms) {
  const std::string sdp = json_string(testing::offer_sdp());
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr: accepted
    // Lets a row leave the type out when it expects an offer. Rows that expect an error never look
    // at it.
    SdpType type = SdpType::Offer;
  };
  // The accepted rows show that key order, unknown keys and surrounding white space do not matter,
  // and that a "type" nested inside an extra value is not taken for a repeated one. A key repeated
  // at the top level is refused even when both values are the same. Type names are matched with
  // their case, so "Unspecified" is known and "unspecified" is not.
  const Case cases[] = {
      {"type then sdp", R"({"type":"offer","sdp":)" + sdp + "}", nullptr},
      {"sdp before type", R"({"sdp":)" + sdp + R"(,"type":"offer"})", nullptr},
      {"with ice_policy and nested extras",
       R"({"ice_policy":"relay","x":[1,{"type":2}],"sdp":)" + sdp + R"(,"type":"offer","y":null})", nullptr},
      {"answer kept as received", R"({"type":"answer","sdp":)" + sdp + "}", nullptr, SdpType::Answer},
      {"Unspecified", R"({"type":"Unspecified","sdp":)" + sdp + "}", nullptr, SdpType::Unspecified},
      {"array form", R"(["pranswer",)" + sdp + "]", nullptr, SdpType::Pranswer},
      {"white space around", " \n\t{ \"type\" : \"offer\" , \"sdp\" : " + sdp + " }\r\n ", nullptr},
      {"sdp missing", R"({"type":"offer"})", "missing field `sdp`"},
      {"type missing", R"({"sdp":)" + sdp + "}", "missing field `type`"},
      {"type in capitals", R"({"type":"OFFER","sdp":)" + sdp + "}",
       "unknown variant `OFFER`, expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`"},
      {"unspecified in lower case", R"({"type":"unspecified","sdp":)" + sdp + "}",
       "unknown variant `unspecified`, expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`"},
      {"type repeated", R"({"type":"offer","type":"offer","sdp":)" + sdp + "}", "duplicate field `type`"},
      {"sdp repeated", R"({"sdp":)" + sdp + R"(,"type":"offer","sdp":"v=0"})", "duplicate field `sdp`"},
      {"sdp not a string", R"({"type":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},
      {"type not a string", R"({"type":null,"sdp":)" + sdp + "}",
       "invalid type: null, expected variant identifier"},
      {"top-level string", R"("offer")", "invalid type: string \"offer\", expected struct SessionDescription"},
      {"array too short", R"(["offer"])", "invalid length 1, expected struct SessionDescription with 2 elements"},
      {"array too long", R"(["offer",)" + sdp + R"(,1])", "invalid length 3, expected 2 elements in sequence"},
      {"trailing text", R"({"type":"offer","sdp":)" + sdp + "} x", "invalid JSON at byte "},
      {"cut short", R"({"type":"offer","sdp":)", "invalid JSON at byte "},
  };
  for (const auto& c : cases) {
    auto result = description_from_endpoint(endpoint_of_json(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      ASSERT_TRUE(result->has_value()) << c.name;
      EXPECT_EQ((*result)->description.type, c.type) << c.name;
      // The SDP comes back byte for byte, candidate lines included; reading removes nothing, only
      // writing does.
      EXPECT_EQ((*result)->description.sdp, testing::offer_sdp()) << c.name;
      // The session key is the value of the offer's fingerprint attribute, algorithm name
      // included, whatever the type of the description.
      EXPECT_EQ((*result)->session_key, testing::kOfferFingerprint) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData) << c.name;
      // Compares only the beginning, because the rows for malformed JSON leave the byte position
      // after "invalid JSON at byte " open.
      EXPECT_TRUE(result.error().message.starts_with(c.error)) << c.name << ": " << result.error().message;
    }
  }
}

TEST(DescriptionFromEndpoint, SdpFaultsComeFromTheSdpReader) {
  // Inside the raw string \r\n is a JSON escape, which the JSON reader turns into real line ends
  // before the SDP is looked at. "no line" is then the second line, and the message counts from
  // one.
  auto broken = description_from_endpoint(endpoint_of_json(R"({"type":"offer","sdp":"v=0\r\nno line\r\n"})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "SDP line 2: not of the form <letter>=<value>");
  // Every line here is well formed, but without a fingerprint there is nothing to use as session
  // key, so the whole endpoint is refused.
  auto keyless = description_from_endpoint(endpoint_of_json(R"({"type":"offer","sdp":"v=0\r\ns=-\r\n"})"));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message, "SDP fingerprint attribute not found");
}

TEST(EndpointFromDescription, DropsCandidatesAndEndsLinesWithCrLf) {
  const std::string crlf = testing::offer_sdp();
  std::string lf;
  for (char c : crlf) {
    if (c != '\r') lf += c;
  }
  lf.pop_back();  // the last line without its LF counts all the same
  // The first LF puts back the one just removed, the second makes an empty line, and the candidate
  // at the end has no line end of its own. The result therefore has one line more than the offer,
  // 18 instead of 17.
  lf += "\n\na=candidate:2 1 udp 1 10.0.0.2 1 typ host";  // an empty line stays, a candidate line goes
  const struct {
    const std::string& sdp;
    std::size_t lines;
  } cases[] = {{crlf, 17}, {lf, 18}};
  for (const auto& [sdp, expected_lines] : cases) {
    const std::string written = sdp_without_candidates(sdp);
    EXPECT_EQ(written.find("a=candidate:"), std::string::npos);
    EXPECT_EQ(written.find("a=end-of-candidates"), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (written[i] == '\n') {
        ++lines;
        EXPECT_TRUE(i > 0 && written[i - 1] == '\r') << "bare LF at " << i;
      }
    }
    EXPECT_EQ(lines, expected_lines);
    // The first ending is that of the plain offer, the second that of the longer text, whose empty
    // line follows the last attribute.
    EXPECT_TRUE(written.ends_with("a=max-message-size:262144\r\n") ||
                written.ends_with("a=max-message-size:262144\r\n\r\n"));
  }
}

TEST(EndpointFromDescription, KeyOrderAndIcePolicy) {
  // The input has bare LF line ends and the expected JSON below shows \r\n, so the conversion is
  // seen here too.
  const SessionDescription offer{SdpType::Offer, "v=0\na=fingerprint:sha-256 AA\n"};
  auto all = endpoint_from_description(offer, false);
  ASSERT_TRUE(all);
  auto json = velmora::base64_decode(std::string_view(*all).substr(kEndpointPrefix.size()));
  ASSERT_TRUE(json);
  // Comparing the whole decoded text fixes the order of the keys and the absence of white space,
  // which a parsed comparison would miss.
  EXPECT_EQ(velmora::text_of(*json),
            R"({"ice_policy":"all","sdp":"v=0\r\na=fingerprint:sha-256 AA\r\n","type":"offer"})");

  // With relay_only set the "ice_policy" key is left out altogether. The SDP has no line end at
  // all and must be given one.
  auto relay = endpoint_from_description(SessionDescription{SdpType::Unspecified, "v=0"}, true);
  ASSERT_TRUE(relay);
  json = velmora::base64_decode(std::string_view(*relay).substr(kEndpointPrefix.size()));
  EXPECT_EQ(velmora::text_of(*json), R"({"sdp":"v=0\r\n","type":"Unspecified"})");

  // The byte 0xFF cannot occur in UTF-8, so no JSON text can hold this SDP. The writer must return
  // an error instead of an endpoint that its own reader would refuse.
  auto bad = endpoint_from_description(SessionDescription{SdpType::Offer, "v=0\r\ns=\xff\r\n"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "the SDP text is not UTF-8");
}

// Runs through all ten combinations of type and relay_only. The policy key is an extra that
// reading passes over, so the flag must make no difference to what comes back.
TEST(EndpointFromDescription, ReadsBackAsWritten) {
  for (SdpType type : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback, SdpType::Unspecified}) {
    for (bool relay_only : {false, true}) {
      const SessionDescription description{type, testing::offer_sdp()};
      auto endpoint = endpoint_from_description(description, relay_only);
      ASSERT_TRUE(endpoint);
      auto back = description_from_endpoint(*endpoint);
      ASSERT_TRUE(back) << back.error().message;
      ASSERT_TRUE(back->has_value());
      EXPECT_EQ((*back)->description.type, type);
      // Compared with the stripped text and not with the offer itself, because the candidates are
      // lost in writing.
      EXPECT_EQ((*back)->description.sdp, sdp_without_candidates(testing::offer_sdp()));
      EXPECT_EQ((*back)->session_key, testing::kOfferFingerprint);
    }
  }
}

}  // namespace
}  // namespace service::webrtc
