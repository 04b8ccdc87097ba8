#pragma once
// The remote side's list of its login sessions, as the session chooser offers them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui::common {

struct WindowsSession {
  std::string sid;   // sent back to the core when chosen
  std::string name;  // shown
};

// From the JSON list of {"sid", "name"} objects the remote side sends. Entries that are not objects are skipped; a
// missing or non-text field reads as empty. Absent when the text is not a JSON list.
std::optional<std::vector<WindowsSession>> decode_windows_sessions(std::string_view text);

}  // namespace velmora::ui::common
