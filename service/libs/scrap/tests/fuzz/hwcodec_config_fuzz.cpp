// The configuration's JSON reader with any text: an accepted text writes out to a text that reads back as the same
// configuration, in both the compact and the pretty form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/scrap/hwcodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace scrap = service::scrap;
  auto config = scrap::parse_hwcodec_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  for (const auto& text : {scrap::hwcodec_config_json(*config), scrap::hwcodec_config_pretty_json(*config)}) {
    auto again = scrap::parse_hwcodec_config(text);
    if (!again || !(*again == *config)) std::abort();
  }
  return 0;
}
