// The peer tabs' stored options (local UI options a user may edit): visibility, order and the current tab. Nothing
// may crash, the order stays a permutation of the five tabs, and a text that is read changes only what it names.

#include <algorithm>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);
  PeerTabFlags visible{true, false, true, false, true};
  const PeerTabFlags before = visible;
  if (read_stored_tab_visible(text, visible)) VELMORA_FUZZ_CHECK(visible == before);
  PeerTabOrder order{4, 3, 2, 1, 0};
  const auto why = read_stored_tab_order(text, order);
  PeerTabOrder sorted = order;
  std::sort(sorted.begin(), sorted.end());
  VELMORA_FUZZ_CHECK((sorted == PeerTabOrder{0, 1, 2, 3, 4}));
  if (why) VELMORA_FUZZ_CHECK((order == PeerTabOrder{4, 3, 2, 1, 0}));
  const int index = read_stored_tab_index(text);
  VELMORA_FUZZ_CHECK(index >= 0 && index < kPeerTabCount);
  return 0;
}
