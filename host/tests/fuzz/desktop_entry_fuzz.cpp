// Desktop entries from the user's folder: any bytes.
#include <cstdint>
#include <string_view>

#include "velmora/host/app/desktop_entry.hpp"
#include "velmora/host/app/login_agent_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = velmora::host::parse_desktop_entry(text)) {
    for (const auto& group : file->groups) {
      for (const auto& [key, value] : group.entries) {
        (void)velmora::host::desktop_entry_string(value);
        (void)velmora::host::desktop_entry_boolean(value);
      }
    }
  }
  (void)velmora::host::XdgAutostartEntry("/config").enabled(text);
  // Whatever path the entry starts is written so that it reads back whole.
  const std::string program(text.substr(0, 200));
  if (auto entry = velmora::host::XdgAutostartEntry("/config").serialise(program)) {
    auto parsed = velmora::host::parse_desktop_entry(*entry);
    if (!parsed) __builtin_trap();
  }
  return 0;
}
