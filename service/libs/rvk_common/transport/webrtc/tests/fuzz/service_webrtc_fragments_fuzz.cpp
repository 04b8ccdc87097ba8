// Data-channel messages from a peer as fragments: the input is cut into received messages (a length byte, then
// that many bytes) under a small frame limit taken from the first byte; the reassembler never holds or yields more
// than the limit and a fault leaves nothing pending. The whole input, split by this side, joins back unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/webrtc/fragments.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::webrtc;
  const auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (!bytes.empty()) {
    const std::size_t limit = bytes[0];
    Reassembler reassembler(limit);
    std::size_t pos = 1;
    while (pos < bytes.size()) {
      const std::size_t length = std::min<std::size_t>(bytes[pos], bytes.size() - pos - 1);
      const auto fragment = bytes.subspan(pos + 1, length);
      pos += 1 + length;
      if (fragment.empty()) continue;  // a read of 0 bytes ends the stream before the reassembler
      auto outcome = reassembler.push(fragment);
      if (!outcome) {
        VELMORA_FUZZ_CHECK(reassembler.pending() == 0);
        continue;
      }
      VELMORA_FUZZ_CHECK(reassembler.pending() <= limit);
      if (outcome->has_value()) VELMORA_FUZZ_CHECK((*outcome)->size() <= limit && reassembler.pending() == 0);
    }
  }

  Reassembler whole;
  FragmentCursor cursor;
  velmora::Bytes fragment;
  std::size_t count = 0;
  for (bool last = false; !last;) {
    last = next_fragment(bytes, cursor, fragment);
    ++count;
    auto outcome = whole.push(fragment);
    VELMORA_FUZZ_CHECK(outcome.has_value() && outcome->has_value() == last);
    if (last) VELMORA_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), (*outcome)->begin(), (*outcome)->end()));
  }
  VELMORA_FUZZ_CHECK(count == fragment_count(bytes.size()));
  return 0;
}
