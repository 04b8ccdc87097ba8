#include "service/webrtc/sdp_writer.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/sdp.hpp"

namespace service::webrtc {
namespace {

TEST(SdpWriter, WrittenTextReadsBack) {
  const LocalMedia media{.session_id = 42,
                         .ice_ufrag = "Ab12",
                         .ice_password = "0123456789abcdefghijkl",
                         .fingerprint = "sha-256 AA:BB",
                         .setup = DtlsSetup::Active};
  const std::string text = write_sdp(media);
  EXPECT_TRUE(text.starts_with("v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\n"));
  EXPECT_TRUE(text.ends_with("a=max-message-size:262144\r\n"));
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  ASSERT_TRUE(parse_sdp(text));
  EXPECT_EQ(*sdp_fingerprint(text), "sha-256 AA:BB");
  EXPECT_EQ(sdp_without_candidates(text), text) << "already in the form an endpoint carries";

  auto remote = read_remote_media(text);
  ASSERT_TRUE(remote) << remote.error().message;
  EXPECT_EQ(remote->ice_ufrag, "Ab12");
  EXPECT_EQ(remote->ice_password, "0123456789abcdefghijkl");
  EXPECT_EQ(remote->setup, DtlsSetup::Active);
  EXPECT_EQ(remote->mid, "0");
  EXPECT_EQ(remote->sctp_port, 5000);
  EXPECT_EQ(remote->max_message_size, 262'144u);
  EXPECT_TRUE(remote->candidates.empty());
}

TEST(SdpWriter, PeerMediaFromAnOfferWithCandidates) {
  auto remote = read_remote_media(testing::offer_sdp());
  ASSERT_TRUE(remote) << remote.error().message;
  EXPECT_EQ(remote->ice_ufrag, "Ab12");
  EXPECT_EQ(remote->setup, DtlsSetup::ActPass);
  EXPECT_EQ(remote->fingerprint, testing::kOfferFingerprint);
  ASSERT_EQ(remote->candidates.size(), 1u);
  EXPECT_EQ(remote->candidates[0], "candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host generation 0");

  const std::string head = "v=0\r\ns=-\r\na=ice-ufrag:S\r\na=ice-pwd:P\r\na=fingerprint:sha-256 AA\r\n";
  const struct {
    std::string sdp;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", nullptr},
      {head, "SDP has no application section"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 AA\r\n",
       "SDP has no ICE credentials"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:holdconn\r\n",
       "SDP setup attribute is not understood"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:x\r\n", "SDP sctp-port is not a port"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:-1\r\n",
       "SDP max-message-size is not a number"},
  };
  for (const auto& c : cases) {
    auto read = read_remote_media(c.sdp);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_FALSE(read->max_message_size) << "absent: the caller takes 64 KiB";
      EXPECT_EQ(read->ice_ufrag, "S") << "session-level credentials count";
    } else {
      ASSERT_FALSE(read) << c.sdp;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace service::webrtc
