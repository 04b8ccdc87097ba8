// The configuration's JSON reader with any text: an accepted text writes out to a text that reads back as the same
// configuration, in both the compact and the pretty form.
#include <cstdint>
#include <string_view>

#include "service/scrap/hwcodec.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace scrap = service::scrap;
  auto config = scrap::parse_hwcodec_config(velmora::testing_fuzz::text_of(data, size));
  if (!config) return 0;
  for (const auto& text : {scrap::hwcodec_config_json(*config), scrap::hwcodec_config_pretty_json(*config)}) {
    auto again = scrap::parse_hwcodec_config(text);
    VELMORA_FUZZ_CHECK(again && *again == *config);
  }
  return 0;
}
