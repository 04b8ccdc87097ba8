// The appcast feed from the update host: any bytes, read into items and validated as releases.
#include <cstdint>
#include <string_view>

#include "velmora/host/updater/appcast_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (auto items = velmora::host::parse_appcast(xml, 1)) {
    for (const auto& item : *items) (void)velmora::host::VelmoraUpdateRelease::from_item(item, "7", "updates.test");
    (void)velmora::host::newest_update(*items, "7");
  }
  return 0;
}
