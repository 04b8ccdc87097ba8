// The core's list of trusted devices: any text gives a list (empty when unreadable), sorted newest first.

#include <cstdint>
#include <string_view>

#include "velmora/ui/common/two_factor_dialogs.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto devices = velmora::ui::common::parse_trusted_devices(text, {});
  for (std::size_t i = 1; i < devices.size(); ++i) {
    VELMORA_FUZZ_CHECK(!(devices[i - 1].time < devices[i].time));
  }
  for (const auto& device : devices) {
    (void)device.daysRemaining(0);
    (void)device.daysRemaining(1'766'300'000'000);
  }
  return 0;
}
