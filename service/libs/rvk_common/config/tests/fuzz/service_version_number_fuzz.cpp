// Version texts from the update server: any text gives a number. A text without "-" reads as the same number with
// an empty build piece after it, and everything from a second "-" on is ignored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/config/util.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  const std::int64_t number = service::config::get_version_number(text);
  if (text.find('-') == std::string::npos) {
    VELMORA_FUZZ_CHECK(service::config::get_version_number(text + "-") == number);
  } else {
    VELMORA_FUZZ_CHECK(service::config::get_version_number(text + "-x") == number);
  }
  return 0;
}
