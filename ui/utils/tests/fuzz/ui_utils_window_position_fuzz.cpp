// A saved window geometry read back from the configuration files (outside input: the files can be edited): read,
// written again and made safe for a screen. A record that was read writes a text that reads back to itself, and a
// restored size always lies within the limits.

#include <cstdint>
#include <string_view>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/utils/last_window_position.hpp"
#include "velmora/ui/utils/window_geometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::utils;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = LastWindowPosition::loadFromString(text);
  if (!record) return 0;
  const auto again = LastWindowPosition::loadFromString(record->toString());
  VELMORA_FUZZ_CHECK(again && *again == *record);
  const WindowSize window = adjustRestoreWindowSize(record->width, record->height);
  VELMORA_FUZZ_CHECK(window.width >= 1 && window.width <= 6480 && window.height >= 1 && window.height <= 6480);
  const std::vector<ScreenInfo> screens = {ScreenInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};
  if (auto offset = adjustRestoreWindowOffset(record->offsetWidth, record->offsetHeight, window, screens)) {
    // A kept offset puts part of the window on the screen, so it converts to a pixel position.
    VELMORA_FUZZ_CHECK(offset->left > -6480 && offset->left < 1920 && offset->top > -6480 && offset->top < 1080);
  }
  (void)adjustRestoreWindowOffset(record->offsetWidth, record->offsetHeight, window, {});
  return 0;
}
