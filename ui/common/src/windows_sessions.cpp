#include "velmora/ui/common/windows_sessions.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ui::common {

namespace {

std::string text_field(const nlohmann::json& item, const char* key) {
  const auto found = item.find(key);
  return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::vector<WindowsSession>> decode_windows_sessions(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<WindowsSession> sessions;
  for (const auto& item : json) {
    if (!item.is_object()) continue;
    sessions.push_back({text_field(item, "sid"), text_field(item, "name")});
  }
  return sessions;
}

}  // namespace velmora::ui::common
