// The parsers of the tools' output (the process listing and launchctl's record) with any bytes.
#include <cstdint>
#include <string_view>

#include "service/platform/install_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  service::platform::parse_app_process_uids(text, "/Applications/Velmora.app/Contents/MacOS/Velmora");
  service::platform::launchctl_output_has_pid(text);
  return 0;
}
