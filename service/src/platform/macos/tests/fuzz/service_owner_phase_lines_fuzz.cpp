// The virtual-display owner's standard output with any bytes, in reads of 1 to 512 bytes (the first byte picks the
// read size): the wait ends only with the owner's ready object or one of the reader's three failure texts, and
// while it goes on no more than 32,768 bytes of one unfinished line are kept. What the ready object says of the
// display is then read as the client reads it: an id in the 32-bit range or none, and modes checked for the sizes
// the client requires, whatever their form.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "service/platform_macos/owner_phase_reader.hpp"
#include "service/platform_macos/virtual_display_client.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + (static_cast<std::size_t>(data[0]) * 2) % 512;
  std::string_view rest = velmora::testing_fuzz::text_of(data + 1, size - 1);
  service::platform_macos::OwnerPhaseReader reader;
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, std::min(read_size, rest.size()));
    rest.remove_prefix(piece.size());
    auto outcome = reader.feed(piece);
    if (!outcome) {
      VELMORA_FUZZ_CHECK(reader.pending() <= 32768);
      continue;
    }
    if (outcome->ready) {
      VELMORA_FUZZ_CHECK(outcome->failure.empty() && outcome->ready->is_object());
      VELMORA_FUZZ_CHECK(outcome->ready->value("phase", "") == "owner_ready");
      const auto display = service::platform_macos::read_ready_display(*outcome->ready);
      if (display.display_id) VELMORA_FUZZ_CHECK(*display.display_id >= 1);
      (void)service::platform_macos::has_required_modes(display.modes);
    } else {
      VELMORA_FUZZ_CHECK(outcome->failure == "屏幕状态超出允许范围。" || outcome->failure == "系统返回的屏幕状态无效。" ||
                         outcome->failure == "系统拒绝创建屏幕，原有屏幕保持可用。");
    }
    break;
  }
  return 0;
}
