// Property lists from outside (a downloaded app's Info.plist, a launch agent in the user's folder): any bytes.
#include <cstdint>
#include <string_view>

#include "velmora/host/app/property_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto plist = velmora::host::parse_property_list(bytes)) {
    // What was read and written reads back to what writes the same text again.
    if (auto written = velmora::host::write_xml_property_list(*plist)) {
      auto again = velmora::host::parse_xml_property_list(*written);
      if (!again) __builtin_trap();
      auto rewritten = velmora::host::write_xml_property_list(*again);
      if (!rewritten || *rewritten != *written) __builtin_trap();
    }
  }
  return 0;
}
