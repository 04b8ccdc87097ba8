// The core's system-login prompt (the text of a message box): parsing takes any bytes and a device block always
// carries its nonce.

#include <cstdint>
#include <string_view>

#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto prompt = velmora::ui::common::VelmoraLoginPrompt::parse(text);
  VELMORA_FUZZ_CHECK(!prompt.device_json || prompt.device_json->find("nonce") != std::string::npos);
  (void)prompt.requestedAccount("account");
  return 0;
}
