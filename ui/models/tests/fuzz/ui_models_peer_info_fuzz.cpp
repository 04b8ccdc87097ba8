// The decoders of the core's peer texts (display lists, resolutions, features, saved displays, cached peer data)
// on any text: they answer or refuse, never crash, and what they accept keeps its own rules.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/peer_info.hpp"

using namespace velmora::ui::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velmora::testing_fuzz::text_of(data, size));

  auto displays = decode_displays(text);
  if (displays) {
    const int saved = velmoraSavedDisplay(text, *displays);
    VELMORA_FUZZ_CHECK(saved == -1 || saved == 0 || static_cast<std::size_t>(saved) < displays->size());
    for (const Display& d : *displays) VELMORA_FUZZ_CHECK(d.scale >= 1.0);
    for (int i = -1; i < static_cast<int>(displays->size()); ++i) {
      // An encoded choice reads back as the same display; a peer without displays always reads as display 0.
      const std::string encoded = encodeVelmoraDisplay(i, *displays);
      const int back = velmoraSavedDisplay(encoded, *displays);
      if (displays->empty()) {
        VELMORA_FUZZ_CHECK(back == 0);
        continue;
      }
      VELMORA_FUZZ_CHECK(back == i || (i >= 0 && (*displays)[static_cast<std::size_t>(back)].velmoraDisplayId ==
                                                     (*displays)[static_cast<std::size_t>(i)].velmoraDisplayId));
    }
  }
  if (auto resolutions = decode_resolutions(text)) {
    for (std::size_t i = 0; i < resolutions->size(); ++i) {
      VELMORA_FUZZ_CHECK((*resolutions)[i].width > 0 && (*resolutions)[i].height > 0);
      if (i > 0) VELMORA_FUZZ_CHECK((*resolutions)[i - 1].width >= (*resolutions)[i].width);
    }
  }
  (void)decode_features(text);
  if (auto cached = CachedPeerData::fromString(text)) {
    const std::string again = cached->toString();
    auto reread = CachedPeerData::fromString(again);
    VELMORA_FUZZ_CHECK(reread.has_value());
    VELMORA_FUZZ_CHECK(reread->toString() == again);
  }
  return 0;
}
