// The core's description of this device for login requests: any text gives a JSON object.

#include <cstdint>
#include <string_view>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/core_identity_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  VELMORA_FUZZ_CHECK(velmora::ui::common::login_device_info(text, {}).is_object());
  return 0;
}
