// The core's state of a provider sign-in: any text is read or refused; a login answer that is read is an object.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/provider_sign_in.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = velmora::ui::common::read_sign_in_state(text);
  if (state && *state && (*state)->authBody) {
    VELMORA_FUZZ_CHECK(nlohmann::json::parse(*(*state)->authBody, nullptr, false).is_object());
  }
  return 0;
}
