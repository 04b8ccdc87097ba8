// DCEP messages from a peer: an accepted message is written back byte for byte.

#include <cstddef>
#include <cstdint>

#include "service/webrtc/dcep.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  auto parsed = service::webrtc::parse_dcep(bytes);
  if (!parsed) return 0;
  const auto written = service::webrtc::write_dcep(*parsed);
  VELMORA_FUZZ_CHECK(written.size() == bytes.size() && std::equal(written.begin(), written.end(), bytes.begin()));
  return 0;
}
