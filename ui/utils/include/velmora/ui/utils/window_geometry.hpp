#pragma once
// Where each window was and how large: saving (debounced by a second, flushed on close), restoring with the size and
// position made safe (sizes within 1..6480, a position only when it is visible on a screen, cascading by window id
// and display), window titles, the local screens, full screen on a given screen, bringing a window to the front and
// rebuilding windows. One per window (a global of its UiInstance); UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/utils/last_window_position.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"
#include "velmora/ui/utils/state_global.hpp"
#include "velmora/ui/utils/window_service.hpp"
#include "velmora/ui/utils/window_type.hpp"

namespace velmora::ui::utils {

inline constexpr double kNewWindowOffset = 30;
inline constexpr double kWindowBorderWidth = 1;
inline constexpr double kDefaultWindowWidth = 1280;
inline constexpr double kDefaultWindowHeight = 720;
inline constexpr double kMaxWindowDimension = 6480;
inline constexpr const char* kDisableRestoreVariable = "DISABLE_PARLANE_RESTORE_WINDOW_POSITION";

struct WindowSize {
  double width = 0;
  double height = 0;
};
struct WindowOffset {
  double left = 0;
  double top = 0;
  friend bool operator==(const WindowOffset&, const WindowOffset&) = default;
};

// A missing width is 1280, a missing height 720; a dimension below 1 or above 6480 takes its default.
WindowSize adjustRestoreWindowSize(std::optional<double> width, std::optional<double> height);
// The offset when the window's rectangle meets the visible frame of a screen by at least 10 x 10 (tried in order);
// with no screen known, the offset unless it lies beyond 3840 or left of / above the origin as the rule says.
std::optional<WindowOffset> adjustRestoreWindowOffset(std::optional<double> left, std::optional<double> top,
                                                      WindowSize size, const std::vector<ScreenInfo>& screens);

// The incoming-only main window and settings sizes.
WindowSize getIncomingOnlyHomeSize();
WindowSize getIncomingOnlySettingsSize();

class WindowGeometry {
 public:
  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    std::function<bridge::ParlaneImpl*()> impl;
    ParlaneMultiWindowManager* manager = nullptr;
    // The window-manager plug-in's own window (main, manager and installer windows).
    std::function<std::unique_ptr<WindowHandle>()> own_window;
    ScreenList* screens = nullptr;
    StateGlobal* state = nullptr;
    std::function<const WindowGlobals&()> globals;
    // The peer's tab label (DesktopTab.tablabelGetter's value).
    std::function<std::string(const std::string& peer_id)> tab_label;
    // Rebuilds this window's root; unset while the window has none.
    std::function<void()> rebuild_root;
    std::function<void(const std::string&)> log;
  };

  explicit WindowGeometry(Deps deps);
  ~WindowGeometry();

  static constexpr std::chrono::milliseconds kSaveDebounce{1000};
  static constexpr std::chrono::milliseconds kStateDelay{300};

  std::string windowFramePrefix();
  std::string storageKey(WindowType type);

  // Fails only when a write made now (with `flush`) could not store the kind's record; a refused capture is
  // logged and is no failure, and a debounced write logs its own failure.
  runtime::Task<bridge::CoreResult<void>> saveWindowPosition(WindowType type, std::optional<WindowId> windowId = {},
                                                             bool flush = false);
  // True when a saved record was applied.
  runtime::Task<bool> restoreWindowPosition(WindowType type, std::optional<WindowId> windowId = {},
                                            std::optional<std::string> peerId = {},
                                            std::optional<std::int64_t> display = {});

  std::string getWindowName(std::optional<WindowType> overrideType = {});
  std::string getWindowNameWithId(const std::string& peerId, std::optional<WindowType> overrideType = {});

  runtime::Task<void> windowOnTop(std::optional<WindowId> windowId = {});

  runtime::Task<std::vector<ScreenRect>> getScreenRectList();
  std::vector<ScreenRect> getScreenListNotWayland();
  runtime::Task<std::vector<ScreenRect>> getScreenListWayland();

  static std::optional<ScreenRect> parseParamScreenRect(const runtime::Value& map);
  runtime::Task<void> tryMoveToScreenAndSetFullscreen(std::optional<ScreenRect> screenRect);
  runtime::Task<void> setNewConnectWindowFrame(WindowId windowId, std::string peerId, std::size_t preSessionCount,
                                               WindowType windowType, std::optional<std::int64_t> display,
                                               std::optional<ScreenRect> screenRect);

  void reloadCurrentWindow();
  void reloadAllWindows();

  // The record most recently captured, and whether a debounced write is pending.
  const std::optional<LastWindowPosition>& lastSavedWindowPosition() const { return last_saved_; }
  bool saveDebounceRunning() const { return debounce_.pending(); }

  void set_rebuild_root(std::function<void()> rebuild) { deps_.rebuild_root = std::move(rebuild); }

 private:
  runtime::Task<bridge::CoreResult<void>> _saveWindowPositionActual(WindowType type, std::optional<WindowId> windowId);
  runtime::Task<void> _saveSessionWindowPosition(WindowType type, WindowId windowId, const LastWindowPosition& written);
  std::optional<LastWindowPosition> readKindRecord(WindowType type);
  // The handle of this engine's own window: the sub-window's controller, else the window-manager plug-in's window.
  std::unique_ptr<WindowHandle> thisWindow();
  void later(std::chrono::milliseconds delay, std::function<runtime::Task<void>()> action);
  bool incomingOnly();
  bool outgoingOnly();
  void log(const std::string& line) const;

  Deps deps_;
  std::optional<LastWindowPosition> last_saved_;
  runtime::ScopedTimer debounce_;
  std::vector<runtime::ScopedTimer> delayed_;
  runtime::TaskSet background_;
};

bool isSubWindowKind(WindowType type);

}  // namespace velmora::ui::utils
