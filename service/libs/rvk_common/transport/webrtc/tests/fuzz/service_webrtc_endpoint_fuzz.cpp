// Endpoint texts from a peer: the input is read both as the whole endpoint text and as the JSON body behind the
// prefix (Base64 is added here, so the JSON and SDP readers see structured text). An accepted description,
// written back by this side and read again, keeps its type and session key and gives the filtered SDP.

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/config/protection.hpp"
#include "service/webrtc/endpoint.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

void check_round_trip(std::string_view endpoint) {
  using namespace service::webrtc;
  auto read = description_from_endpoint(endpoint);
  if (!read || !read->has_value()) return;
  const PeerDescription& peer = **read;
  for (bool relay_only : {false, true}) {
    auto written = endpoint_from_description(peer.description, relay_only);
    VELMORA_FUZZ_CHECK(written.has_value());  // the text was UTF-8 when it was read
    auto again = description_from_endpoint(*written);
    VELMORA_FUZZ_CHECK(again.has_value() && again->has_value());
    VELMORA_FUZZ_CHECK((*again)->description.type == peer.description.type);
    VELMORA_FUZZ_CHECK((*again)->description.sdp == sdp_without_candidates(peer.description.sdp));
    VELMORA_FUZZ_CHECK((*again)->session_key == peer.session_key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  check_round_trip(text);
  const std::string endpoint = std::string(service::webrtc::kEndpointPrefix) +
                               velmora::base64_encode(velmora::testing_fuzz::bytes_of(data, size));
  check_round_trip(endpoint);
  return 0;
}
