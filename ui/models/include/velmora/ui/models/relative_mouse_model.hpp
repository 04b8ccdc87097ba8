#pragma once
// Relative mouse mode of a session: the local pointer is captured by the app host, which sends every movement back
// as an integer delta that goes to the core as a "move_relative" mouse message. The model decides when the mode may
// be used (peer platform and version, the keyboard permission, a view that reported its size), marks each switch
// towards the core, passes buttons through while captured, keeps the pointer at the centre of the remote view,
// leaves the mode on Command+G or whenever a step fails, and mirrors the mode into the window state for the toolbar.
// Only one session of a window holds the host's capture at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/key_event.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::runtime {
class MethodChannel;
}

namespace velmora::ui::models {

class RelativeMouseModel;

struct Offset {
  double x = 0, y = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};
struct ViewSize {
  double width = 0, height = 0;
  friend bool operator==(const ViewSize&, const ViewSize&) = default;
};
// The window's drawing surface as the UI engine has it.
struct ViewMetrics {
  double widthPx = 0, heightPx = 0, devicePixelRatio = 1.0;
};

// The app host's native capture, as the relative mouse uses it.
class RelativeMouseHost {
 public:
  virtual ~RelativeMouseHost() = default;
  // The host's answer (true: granted), or the call's failure text.
  virtual runtime::Task<velmora::Result<bool, std::string>> enableNativeRelativeMouseMode() = 0;
  virtual runtime::Task<velmora::Result<void, std::string>> disableNativeRelativeMouseMode() = 0;
};

struct RelativeMouseWindow;

// The host over the window's host channel (its UI end). The first enable installs the channel's handler of host
// calls, which passes "onMouseDelta" to `window.onMouseDelta` and ignores other calls; `window` outlives it.
std::shared_ptr<RelativeMouseHost> hostChannelRelativeMouse(std::shared_ptr<runtime::MethodChannel> channel,
                                                            RelativeMouseWindow& window);

// One per window, shared by its sessions: the host, the model that holds the capture, and the geometry that the
// centre of the view is computed from (the window manager's frame in screen points, the UI engine's first view).
struct RelativeMouseWindow {
  std::shared_ptr<RelativeMouseHost> host;
  RelativeMouseModel* activeModel = nullptr;
  std::function<std::optional<int>()> windowId;
  std::function<std::optional<Rect>()> windowFrame;
  std::function<std::optional<ViewMetrics>()> firstView;

  // The host's "onMouseDelta" call: to the model that holds the capture, if any.
  void onMouseDelta(int64_t dx, int64_t dy);
};

// The session's side of the mode: what the model reads of the session and how it sends (the InputModel fills it).
struct RelativeMouseSession {
  std::function<bool()> keyboardPermission;
  std::function<bool()> isViewCamera;
  std::function<std::string()> peerVersion;
  std::function<std::optional<std::string>()> peerPlatform;
  std::function<void(Json&)> modify;  // adds the modifier keys
  std::function<bool()> pointerInsideImage;
  std::function<void(bool)> setPointerInsideImage;
  // session_send_mouse with the JSON text; false when it failed (with the failure's text).
  std::function<runtime::Task<velmora::Result<void, std::string>>(const std::string& json)> sendMouse;
  // main_set_cursor_position: true when the pointer was placed.
  std::function<bool(int32_t x, int32_t y)> setCursorPosition;
};

class RelativeMouseModel {
 public:
  static constexpr const char* kMinimumPeerVersion = "1.4.5";
  static constexpr int kRecenterTries = 3;
  static constexpr std::chrono::milliseconds kRecenterPause{100};

  RelativeMouseModel(SessionContext& context, RelativeMouseWindow& window, std::string sessionId,
                     RelativeMouseSession session, runtime::Observable<bool>& enabled);
  RelativeMouseModel(const RelativeMouseModel&) = delete;
  RelativeMouseModel& operator=(const RelativeMouseModel&) = delete;
  ~RelativeMouseModel();

  bool enabled() const { return enabled_.get(); }
  // Not a "Linux" peer, and a known version of at least 1.4.5.
  bool isSupported() const;
  // On: refused (false) without keyboard permission, in a camera view, before the view reported its size (toast
  // "rel-mouse-not-ready-tip") or for an unsupported peer (toast "rel-mouse-not-supported-peer-tip"); otherwise true,
  // and the mode comes on once the host granted the capture. Off: always true.
  bool setRelativeMouseMode(bool on);
  // True when the event was the exit shortcut (Command+G press) and is consumed.
  bool handleKeyEvent(const KeyEvent& event, bool alt, bool command, bool ctrl);
  // True when a local pointer move is consumed (the mode is on and this model holds the capture).
  bool handleRelativeMouseMove(Offset localPosition);
  // Press and release while the mode is on: {"type": "mousedown"/"mouseup", "buttons": bits}.
  runtime::Task<void> sendRelativeMouseButton(Json eventMap);
  void updatePointerRegionTopLeftGlobal(Offset positionInWindow, Offset positionInView);
  void updateImageViewSize(ViewSize size);
  runtime::Task<void> updatePointerLockCenter();
  void onEnterOrLeaveImage(bool enter);
  void onWindowFocus();
  void onWindowBlur();
  void dispose();

  // The host's delta for this model.
  void onNativeMouseDelta(int64_t dx, int64_t dy);

  // Run whenever the mode is switched off (the page cancels its pending centre update).
  std::function<void()> onDisabled;

  const std::optional<Offset>& pointerLockCenterLocal() const { return center_local_; }
  const std::optional<Offset>& pointerLockCenterScreen() const { return center_screen_; }
  bool holdsCapture() const { return window_.activeModel == this; }

 private:
  runtime::Task<bool> enableNative();
  runtime::Task<void> disableNative();
  void completeEnable();
  runtime::Task<bool> sendMessage(Json message, bool bypassKeyboardPerm, bool disableOnError);
  void sendDisableMarker();
  void disableWithCleanup();
  void performCleanupCore();
  void resetState();
  runtime::Task<void> ensurePointerLockEngaged();
  runtime::Task<void> recenterMouse();
  void disableIfOn();
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  RelativeMouseWindow& window_;
  std::string session_id_;
  RelativeMouseSession session_;
  runtime::Observable<bool>& enabled_;
  std::optional<Offset> center_local_;
  std::optional<Offset> center_screen_;
  std::optional<Offset> region_top_left_;
  bool recentering_ = false;
  uint64_t enable_generation_ = 0;
  bool exit_key_held_ = false;  // the G of a consumed exit shortcut is down
  std::optional<ViewSize> image_view_size_;
  bool disposed_ = false;
  // The disable markers' sends still waiting for the core's answer: they end with the model, for the window's reply
  // ports close with it and a detached wait would then stay suspended for good.
  std::vector<runtime::Task<bool>> marker_sends_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
