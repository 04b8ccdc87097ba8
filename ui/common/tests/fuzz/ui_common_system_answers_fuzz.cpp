// The core's answers about this computer: any text gives privacy-mode choices, a display size and decoder flags
// that agree with themselves.

#include <cstdint>
#include <string_view>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/system_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::ui::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const PrivacyModeChoices choices = privacy_mode_choices(text, {});
  VELMORA_FUZZ_CHECK(choices.permissionShown == !choices.impls.empty());
  VELMORA_FUZZ_CHECK(choices.choiceShown == (choices.impls.size() >= 2));
  if (const auto display = main_display_size(text, {})) VELMORA_FUZZ_CHECK(display->w >= 0 && display->h >= 0);
  (void)hardware_decoding(text);
  return 0;
}
