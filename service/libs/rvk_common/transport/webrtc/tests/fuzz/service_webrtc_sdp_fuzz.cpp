// SDP texts from a peer: the reader and the fingerprint search agree, and an accepted text stays accepted, with
// the same session key, once its candidate lines are dropped and its lines end in CR LF.

#include <cstddef>
#include <cstdint>

#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/sdp.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::webrtc;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto sdp = parse_sdp(text);
  auto key = sdp_fingerprint(text);
  if (!sdp) {
    VELMORA_FUZZ_CHECK(!key && key.error().message == sdp.error().message);
    return 0;
  }
  VELMORA_FUZZ_CHECK(key || key.error().message == "SDP fingerprint attribute not found");
  const std::string filtered = sdp_without_candidates(text);
  VELMORA_FUZZ_CHECK(parse_sdp(filtered).has_value());
  auto filtered_key = sdp_fingerprint(filtered);
  VELMORA_FUZZ_CHECK(filtered_key.has_value() == key.has_value());
  if (key) VELMORA_FUZZ_CHECK(*filtered_key == *key);
  return 0;
}
