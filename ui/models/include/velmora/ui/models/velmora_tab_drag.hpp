#pragma once
// The product's session-tab drags between windows, over the app's tab channel "velmora_remote_tabs": a window's tab
// strip is registered while its session tab page lives, and a drag of one of its tabs answers the id of the
// registered window on whose strip the tab was dropped. UI thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class VelmoraTabDrag {
 public:
  static constexpr const char* kChannelName = "velmora_remote_tabs";
  // The height of the tab strip the app highlights under a dragged tab.
  static constexpr double kTabHeight = 28.0;

  explicit VelmoraTabDrag(runtime::Messenger& messenger);

  // "register" {"windowId", "height"} and "unregister": failures are the app's to log, the page goes on.
  runtime::Task<void> registerWindow(std::int64_t windowId);
  runtime::Task<void> unregisterWindow();
  // "unregister" without waiting for the answer (a page that is going away).
  void unregisterNow();
  // "start" {"label"}: the id of the window the tab was dropped on, or none (no drag, dropped elsewhere, refused).
  runtime::Task<std::optional<std::int64_t>> start(std::string label);

 private:
  runtime::MethodChannel channel_;
};

// The text of the request "velmora_merge_remote_tab" that hands a tab to another window: {"id", "session_id",
// "tab_window_id"}.
std::string velmoraTabTransferRequest(const std::string& peerId, const std::string& sessionId, std::int64_t windowId);

}  // namespace velmora::ui::models
