// The peer's SDP as the set-up reads it: every candidate an accepted text lists keeps its "candidate:" prefix.

#include <cstddef>
#include <cstdint>

#include "service/webrtc/sdp_writer.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto media = service::webrtc::read_remote_media(velmora::testing_fuzz::text_of(data, size));
  if (!media) return 0;
  for (const auto& candidate : media->candidates) VELMORA_FUZZ_CHECK(candidate.starts_with("candidate:"));
  return 0;
}
