#include "velmora/ui/models/same_tab_display.hpp"

#include <cstdint>
#include <vector>

#include "velmora/ui/models/image_model.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

runtime::Task<void> sessionRefreshVideo(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId,
                                        const PeerInfo& peerInfo) {
  if (peerInfo.currentDisplay == -1) {
    for (std::size_t i = 0; i < peerInfo.displays.size(); ++i) (void)co_await core.sessionRefresh(sessionId, i);
  } else if (peerInfo.currentDisplay >= 0) {
    (void)co_await core.sessionRefresh(sessionId, static_cast<std::size_t>(peerInfo.currentDisplay));
  }
}

void openMonitorInTheSameTab(int display, FFI& ffi, const PeerInfo& peerInfo, bool recordSelection,
                             bool updateCursorPos) {
  FfiModel& model = ffi.ffiModel();
  if (recordSelection) {
    model.selectedDisplay = display;
    model.rememberScreen(display);
    // Drops the restore timer and the display it would restore.
    model.cancelPendingRestoreTimer();
  }
  std::vector<int32_t> shown;
  if (display == -1) {
    for (std::size_t i = 0; i < peerInfo.displays.size(); ++i) shown.push_back(static_cast<int32_t>(i));
  } else {
    shown.push_back(display);
  }
  // Leaving all displays for one: the picture of the displays side by side goes first.
  if (peerInfo.currentDisplay == -1 && display != -1) runtime::start_detached(ffi.imageModel().update(nullptr));
  if (bridge::ParlaneImpl* core = ffi.context().core()) {
    runtime::start_detached(core->sessionSwitchDisplay(true, ffi.sessionId(), shown));
  }
  model.switchToNewDisplay(display, ffi.sessionId().text(), ffi.id(), updateCursorPos);
  model.notifyListeners();
}

}  // namespace velmora::ui::models
