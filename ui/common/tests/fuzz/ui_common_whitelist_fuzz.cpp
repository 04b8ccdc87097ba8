// A whitelist as typed or pasted: the split and both entry checks take any bytes, and an accepted IP entry is
// never longer than the longest address the patterns allow.

#include <cstdint>
#include <string>

#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& entry : velmora::ui::common::split_whitelist(velmora::ui::common::trim_typed_text(text))) {
    (void)velmora::ui::common::is_valid_id_entry(entry);
    VELMORA_FUZZ_CHECK(entry.size() <= 43 || !velmora::ui::common::is_valid_ip_entry(entry));
  }
  return 0;
}
