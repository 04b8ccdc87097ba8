#pragma once
// The data-channel offer the tests start from (tests/fixtures/offer.sdp): CR LF lines, one candidate line, an
// end-of-candidates line and a session-level-free fingerprint in its application section.

#include <fstream>
#include <sstream>
#include <string>

#include "velmora/testing/oracle.hpp"

namespace service::webrtc::testing {

inline std::string offer_sdp() {
  std::ifstream in(velmora::testing::component_dir() / "tests" / "fixtures" / "offer.sdp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("tests/fixtures/offer.sdp is missing or empty");
  return text.str();
}

inline constexpr const char* kOfferFingerprint =
    "sha-256 3A:1F:9C:00:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";

}  // namespace service::webrtc::testing
