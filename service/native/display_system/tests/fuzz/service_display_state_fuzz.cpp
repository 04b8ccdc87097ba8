// The state document's readers with any text: whatever the file holds, reading it as a machine never fails.
#include <cstdint>
#include <string_view>

#include "../../src/own_windows.hpp"
#include "../../src/records.hpp"
#include "service/display_system/state.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ds = service::display_system;
  const auto state = ds::parse_state(velmora::testing_fuzz::text_of(data, size));
  VELMORA_FUZZ_CHECK(state.is_object());
  for (const auto& display : ds::detail::displays_of(state)) {
    (void)display.current_mode();
    (void)display.has("offline");
  }
  (void)ds::detail::state_windows(state);
  (void)ds::member_object(state, "session");
  (void)ds::detail::machine_fault(state, "tap_refused");
  return 0;
}
