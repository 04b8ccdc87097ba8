// The remote side's list of login sessions: any text decodes without failing, and a text that decodes as a list of
// sessions decodes the same again once re-encoded.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/windows_sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::ui::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sessions = decode_windows_sessions(text);
  if (!sessions) return 0;
  nlohmann::json again = nlohmann::json::array();
  for (const WindowsSession& s : *sessions) again.push_back({{"sid", s.sid}, {"name", s.name}});
  const auto round = decode_windows_sessions(again.dump());
  VELMORA_FUZZ_CHECK(round.has_value() && round->size() == sessions->size());
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    VELMORA_FUZZ_CHECK((*round)[i].sid == (*sessions)[i].sid && (*round)[i].name == (*sessions)[i].name);
  }
  return 0;
}
