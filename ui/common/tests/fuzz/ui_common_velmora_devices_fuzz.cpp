// The core's device lists, remote state, stored orders and device targets: any bytes decode without a fault, a
// stored order never repeats a key, and a forget value always reads back as a JSON object.

#include <cstdint>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/velmora_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::ui::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = velmoraReadDeviceList(text)) {
    for (const VelmoraDevice& d : *list) {
      (void)velmoraDisplayName(d);
      (void)velmoraRowSubtitle(d);
      (void)velmoraIncomingNeedsAddress(d);
      VELMORA_FUZZ_CHECK(nlohmann::json::parse(velmoraForgetControllerValue(d), nullptr, false).is_object());
    }
  }
  (void)velmoraReadRemotePeers(text);
  const auto order = velmoraReadOrder(text);
  VELMORA_FUZZ_CHECK(std::set<std::string>(order.begin(), order.end()).size() == order.size());
  (void)velmoraTargetHost(text);
  return 0;
}
