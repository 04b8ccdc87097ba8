// Candidate texts a peer trickles (the JSON form or the bare text): an accepted one is a single
// "a=candidate:" line, and the JSON this side writes for that candidate reads back as the same line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/webrtc/local_candidate.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = service::webrtc::read_remote_candidate(text);
  if (!read || !read->has_value()) return 0;
  const std::string& line = **read;
  VELMORA_FUZZ_CHECK(line.starts_with("a=candidate:") && line.size() > 12);
  VELMORA_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  auto json = service::webrtc::local_candidate_json(std::string_view(line).substr(12));
  if (!json) return 0;  // not UTF-8: this side never writes such a candidate
  auto again = service::webrtc::read_remote_candidate(*json);
  VELMORA_FUZZ_CHECK(again.has_value() && again->has_value() && **again == line);
  return 0;
}
