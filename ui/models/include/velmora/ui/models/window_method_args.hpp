#pragma once
// The arguments other windows send a session window (JSON text from another UI instance, so nothing of its shape
// is assumed): the log form that hides secrets, and the requests of "get_cached_session_data" and
// "active_display_session".

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace velmora::ui::models {

// The text as a log line shows it: a JSON object's "password", "connToken" and "switch_uuid" (when not null)
// replaced by "***" and the object written again; any other text as it came.
std::string maskedWindowArguments(std::string_view text);

struct CachedSessionRequest {
  std::string id;
  bool close = false;  // only a JSON true closes
};
// {"id": text, "close": ...}; none when the text is no object or "id" is no text.
std::optional<CachedSessionRequest> parseCachedSessionRequest(std::string_view text);

struct DisplaySessionRequest {
  std::string id;
  int display = 0;
};
// {"id": text, "display": integer within int}; none otherwise.
std::optional<DisplaySessionRequest> parseDisplaySessionRequest(std::string_view text);

// Whether a tab dragged from window `senderId` may join window `ownId` (its tab keys `keys`), from the request
// {"id", "session_id", "tab_window_id"}: both windows above 0 and different, "tab_window_id" the sender's id, "id" a
// text of 1 to 512 characters that is no tab here yet, "session_id" a UUID text.
bool tabTransferAllowed(std::string_view text, std::int64_t ownId, const std::vector<std::string>& keys,
                        std::int64_t senderId);

}  // namespace velmora::ui::models
