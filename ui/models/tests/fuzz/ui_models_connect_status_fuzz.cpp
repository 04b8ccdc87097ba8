// The window state's reading of the core's connection status over any text: a JSON object sets the service status
// from an integer "status_num" (1 ready, 0 connecting, else not ready) and keeps the video connections unless
// "video_conn_count" is an integer; anything else is refused and changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/shared_states.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::models::SvcStatus;
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmora::ui::models::StateGlobal state;
  state.svcStatus.set(SvcStatus::connecting);
  state.videoConnCount.set(7);
  const auto applied = state.applyConnectStatus(text);
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  VELMORA_FUZZ_CHECK(applied.has_value() == reference.is_object());
  if (!applied) {
    VELMORA_FUZZ_CHECK(state.svcStatus.get() == SvcStatus::connecting && state.videoConnCount.get() == 7);
    return 0;
  }
  SvcStatus expected = SvcStatus::notReady;
  if (reference.contains("status_num") && reference["status_num"].is_number_integer()) {
    const auto n = reference["status_num"].get<std::int64_t>();
    expected = n == 1 ? SvcStatus::ready : n == 0 ? SvcStatus::connecting : SvcStatus::notReady;
  }
  VELMORA_FUZZ_CHECK(state.svcStatus.get() == expected);
  const bool counted = reference.contains("video_conn_count") && reference["video_conn_count"].is_number_integer();
  VELMORA_FUZZ_CHECK(state.videoConnCount.get() ==
                     (counted ? reference["video_conn_count"].get<std::int64_t>() : std::int64_t{7}));
  return 0;
}
