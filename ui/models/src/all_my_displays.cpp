// All displays on all screens: with the session's use-all-my-displays setting on, a peer that runs several UI
// sessions and has more than one display is shown display by display, one per local screen: this window takes
// display 0 full screen on the first screen, and each further display opens in a window placed on its own screen.

#include <algorithm>

#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

runtime::Task<void> FfiModel::tryUseAllMyDisplaysForTheRemoteSession(std::string peerId) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const bridge::SessionId sid(session_id_);
  auto setting = core->sessionGetUseAllMyDisplaysForTheRemoteSession(sid);
  if (!setting || !setting->has_value() || **setting != "Y") co_return;
  if (!pi.multiUiSession || pi.displays.size() <= 1) co_return;
  const SessionWindowHooks& window = context_.window;
  if (!window.screenRects) {
    log("no screen list in this window: the remote displays stay in one tab");
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  auto listing = window.screenRects();
  const std::vector<ScreenArea> screens = co_await listing;
  if (alive.expired() || screens.size() <= 1) co_return;
  const std::vector<int32_t> first{0};
  auto switching = core->sessionSwitchDisplay(true, sid, first);
  (void)co_await switching;
  if (alive.expired()) co_return;
  pi.currentDisplay = 0;
  CurrentDisplayState::set(context_.registry, peerId, 0);
  if (window.moveToScreenAndSetFullscreen) {
    auto moving = window.moveToScreenAndSetFullscreen(screens.front());
    co_await moving;
    if (alive.expired()) co_return;
  }
  if (!window.openMonitorInNewTabOrWindow) co_return;
  const std::size_t count = std::min(screens.size(), pi.displays.size());
  for (std::size_t i = 1; i < count; ++i) {
    window.openMonitorInNewTabOrWindow(static_cast<int>(i), peerId, static_cast<int>(pi.displays.size()), screens[i]);
  }
}

}  // namespace velmora::ui::models
