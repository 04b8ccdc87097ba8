// The numbers the settings read back from stored texts (any text a configuration file may hold): a stored number
// is finite or none, the starting quality and frame rate stay in their ranges, and a stored trackpad speed is a
// whole number from 10 to 1000.

#include <cmath>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/setting_widgets/custom_image_quality.hpp"
#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sw = velmora::ui::common::setting_widgets;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto number = sw::parse_stored_number(text)) {
    VELMORA_FUZZ_CHECK(std::isfinite(*number));
    for (bool more : {false, true}) {
      const double quality = sw::starting_quality(*number, more);
      VELMORA_FUZZ_CHECK(quality >= 10 && quality <= (more ? 2000 : 100));
    }
    const double fps = sw::starting_fps(*number);
    VELMORA_FUZZ_CHECK(fps >= 5 && fps <= 120);
    VELMORA_FUZZ_CHECK(!sw::settled_number_text(*number).empty());
  }
  const int speed = sw::stored_trackpad_speed(text);
  VELMORA_FUZZ_CHECK(speed >= sw::kTrackpadSpeedMin && speed <= sw::kTrackpadSpeedMax);
  return 0;
}
