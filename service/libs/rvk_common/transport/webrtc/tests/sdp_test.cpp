#include "service/webrtc/sdp.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "service/webrtc/endpoint.hpp"

namespace service::webrtc {
namespace {

TEST(SdpReader, ReadsTheSessionLevelAndTheApplicationSection) {
  auto sdp = parse_sdp(testing::offer_sdp());
  ASSERT_TRUE(sdp) << sdp.error().message;
  ASSERT_EQ(sdp->session_lines.size(), 4u);
  EXPECT_EQ(sdp->session_lines[0].type, 'v');
  EXPECT_EQ(sdp->session_lines[1].value, "- 4611731400430051336 2 IN IP4 127.0.0.1");
  ASSERT_EQ(sdp->session_attributes.size(), 3u);
  EXPECT_EQ(sdp->session_attributes[0].name, "group");
  EXPECT_EQ(sdp->session_attributes[0].value, "BUNDLE 0");
  EXPECT_EQ(sdp->session_attributes[1].name, "extmap-allow-mixed");
  EXPECT_FALSE(sdp->session_attributes[1].value);

  ASSERT_EQ(sdp->media.size(), 1u);
  const SdpMedia& media = sdp->media[0];
  EXPECT_EQ(media.media, "application");
  EXPECT_EQ(media.port, 9);
  EXPECT_EQ(media.proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(media.formats, std::vector<std::string>{"webrtc-datachannel"});
  ASSERT_EQ(media.lines.size(), 1u);
  EXPECT_EQ(media.lines[0].type, 'c');
  const auto* port = find_attribute(media.attributes, "sctp-port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->value, "5000");
  const auto* end = find_attribute(media.attributes, "end-of-candidates");
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(end->value);
}

TEST(SdpReader, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"LF line ends", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\n", nullptr},
      {"last line without LF", "v=0\r\ns=-", nullptr},
      {"empty value after colon", "v=0\r\na=fingerprint:\r\n", nullptr},
      {"media with port count", "v=0\r\nm=audio 9/2 RTP/AVP 0 8\r\n", nullptr},
      {"empty text", "", "SDP text is empty"},
      {"first line not v=0", "s=-\r\nv=0\r\n", "SDP line 1: expected v=0"},
      {"version 1", "v=1\r\n", "SDP line 1: expected v=0"},
      {"empty line inside", "v=0\r\n\r\ns=-\r\n", "SDP line 2: empty line"},
      {"no equals sign", "v=0\r\nhello\r\n", "SDP line 2: not of the form <letter>=<value>"},
      {"upper-case type", "v=0\r\nA=x\r\n", "SDP line 2: not of the form <letter>=<value>"},
      {"NUL in a value", std::string("v=0\r\ns=a\0b\r\n", 12), "SDP line 2: a control character in the value of s="},
      {"lone CR at the end", "v=0\r\ns=-\r", "SDP line 2: a control character in the value of s="},
      {"attribute without name", "v=0\r\na=:x\r\n", "SDP line 2: attribute without a name"},
      {"media without format", "v=0\r\nm=application 9 UDP/DTLS/SCTP\r\n",
       "SDP line 2: a media line needs a media type, a port, a protocol and a format"},
      {"media port not a number", "v=0\r\nm=application x UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "SDP line 2: invalid port"},
      {"media port too large", "v=0\r\nm=application 65536 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "SDP line 2: invalid port"},
      {"media port count empty", "v=0\r\nm=audio 9/ RTP/AVP 0\r\n", "SDP line 2: invalid port count"},
  };
  for (const auto& c : cases) {
    auto sdp = parse_sdp(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(sdp) << c.name << ": " << sdp.error().message;
    } else {
      ASSERT_FALSE(sdp) << c.name;
      EXPECT_EQ(sdp.error().message, c.error) << c.name;
    }
  }
}

TEST(SdpReader, ErrorsNeverQuoteTheLine) {
  auto sdp = parse_sdp("v=0\r\na=ice-pwd:hunter2hunter2\r\nnot-a-line hunter2\r\n");
  ASSERT_FALSE(sdp);
  EXPECT_EQ(sdp.error().message.find("hunter2"), std::string::npos) << sdp.error().message;
}

TEST(SdpFingerprint, WhereItIsLookedFor) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    const char* key;  // nullptr: not found
  };
  const Case cases[] = {
      {"session level", head + "a=fingerprint:sha-256 AA\r\n" + app + "a=fingerprint:sha-256 BB\r\n",
       "sha-256 AA"},
      {"only in the application section", head + app + "a=fingerprint:sha-256 BB\r\n", "sha-256 BB"},
      {"session attribute without value, section has one",
       head + "a=fingerprint\r\n" + app + "a=fingerprint:sha-256 BB\r\n", "sha-256 BB"},
      {"first at the session level wins", head + "a=fingerprint:sha-1 01\r\na=fingerprint:sha-256 02\r\n",
       "sha-1 01"},
      {"audio section is not looked at", head + audio + "a=fingerprint:sha-256 CC\r\n", nullptr},
      {"audio before application", head + audio + "a=fingerprint:sha-256 CC\r\n" + app +
                                       "a=fingerprint:sha-256 DD\r\n",
       "sha-256 DD"},
      {"bare attribute ends its section",
       head + app + "a=fingerprint\r\na=fingerprint:sha-256 EE\r\n" + app + "a=fingerprint:sha-256 FF\r\n",
       "sha-256 FF"},
      {"empty value is a value", head + "a=fingerprint:\r\n" + app + "a=fingerprint:sha-256 BB\r\n", ""},
      {"nowhere", head + app + "a=setup:actpass\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto key = sdp_fingerprint(c.sdp);
    if (c.key != nullptr) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message;
      EXPECT_EQ(*key, c.key) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().message, "SDP fingerprint attribute not found") << c.name;
    }
  }
  EXPECT_EQ(*sdp_fingerprint(testing::offer_sdp()), testing::kOfferFingerprint);
  auto broken = sdp_fingerprint("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "SDP line 1: not of the form <letter>=<value>");
}

}  // namespace
}  // namespace service::webrtc
