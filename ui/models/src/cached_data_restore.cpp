// The cached-data restore of a tab moved in from another window: the source window's tab hands over what its
// session state cached (permissions, peer information, connection type, last cursor), and the new tab replays it
// and asks the core for fresh pictures of the display it shows.

#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

runtime::Task<void> FFI::restoreCachedData(int64_t sourceWindow, bool closeSource, std::string peerId) {
  std::optional<std::string> answer;
  if (context_.window.callWindow) {
    const Json request{{"id", peerId}, {"close", closeSource}};
    answer = co_await context_.window.callWindow(sourceWindow, "get_cached_session_data", request.dump());
  }
  if (closed_) co_return;  // the session ended while the source window answered
  if (!answer || answer->empty()) {
    log("Unreachable, the cached data is empty.");
    co_return;
  }
  auto data = CachedPeerData::fromString(*answer);
  if (!data) {
    log(data.error());
    log("Unreachable, the cached data cannot be decoded.");
    co_return;
  }
  FfiModel& model = *ffi_model_;
  model.setPermissions(data->permissions);
  co_await model.handleCachedPeerData(std::move(*data), peerId);
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr || closed_) co_return;
  co_await sessionRefreshVideo(*core, session_id_, model.pi);
  const int display = model.pi.currentDisplay;
  if (display < 0) {
    // All displays shown at once name no single display to initialise (and -1 is never sent as an index).
    log("no new display initialisation asked for all displays of " + peerId);
    co_return;
  }
  (void)co_await core->sessionRequestNewDisplayInitMsgs(session_id_, static_cast<std::size_t>(display));
}

}  // namespace velmora::ui::models
