#pragma once
// ParlaneMultiWindowManager: the window's hold on the session sub-windows. In the main window (id 0), which creates
// every sub-window, it keeps the lists of sub-windows by kind, the set of shown windows and the hidden ones kept for
// reuse; it opens sessions in an existing, a hidden or a new window with the session launch JSON, calls methods on
// other windows and closes every sub-window when the app ends. A sub-window uses its own manager only to reach the
// main window or a window whose id it knows. One per window (`parlaneWinManager`); UI thread only.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/value.hpp"
#include "velmora/ui/utils/window_service.hpp"
#include "velmora/ui/utils/window_type.hpp"

namespace velmora::ui::utils {

struct MultiWindowCallResult {
  WindowId windowId = -1;  // -1: no window was called
  runtime::Value result;   // the reply (null: none)
};

// A display rectangle as "screen_rect" carries it.
using ScreenRectArg = std::optional<ScreenRect>;

// The session launch JSON, keys in their fixed order; `std::nullopt` leaves out a key written only when given,
// `null` marks an always-present key without value.
struct SessionLaunch {
  WindowType type = WindowType::RemoteDesktop;
  std::string id;
  std::optional<std::string> password;      // always present (null when absent)
  std::optional<bool> forceRelay;           // always present (null when absent)
  std::optional<std::string> switchUuid;    // only when given
  std::optional<bool> isRDP;                // only when given
  std::optional<bool> isSharedPassword;     // only when given
  std::optional<std::string> connToken;     // only when given
};
std::string session_launch_json(const SessionLaunch& launch);

class ParlaneMultiWindowManager {
 public:
  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    MultiWindowService* windows = nullptr;
    // The local option "enable-open-new-connections-in-tabs" as a Boolean.
    std::function<bool()> open_in_tabs;
    // Geometry of a sub-window (window geometry helpers).
    std::function<runtime::Task<void>(WindowType type, WindowId id, std::optional<std::string> peer_id)> restore_position;
    // Fails when the window's record could not be stored.
    std::function<runtime::Task<bridge::CoreResult<void>>(WindowType type, WindowId id)> save_position;
    // The title of a new window: the peer's tab label and the kind's window name.
    std::function<std::string(const std::string& peer_id, WindowType type)> window_name_with_id;
    // The display wakelock's answer to "allow-display-wakelock".
    std::function<void()> refresh_display_preference;
    // This window's id (none in the main, manager and installer windows).
    std::function<std::optional<WindowId>()> own_window_id;
    std::function<void(const std::string&)> log;
  };

  explicit ParlaneMultiWindowManager(Deps deps);

  // The sets and lists, read by the main window's handler and by tests.
  std::set<WindowId> hiddenWindowIds;
  std::set<WindowId> shownWindowIds;
  std::vector<std::function<runtime::Task<void>()>> activeWindowObservers;
  std::vector<WindowId> remoteWindowIds;
  std::vector<WindowId> fileTransferWindowIds;
  std::vector<WindowId> cameraWindowIds;
  std::vector<WindowId> portForwardWindowIds;
  std::vector<WindowId> terminalWindowIds;
  // Last connection states of each remote window, in the order windows first answered.
  std::vector<std::pair<WindowId, std::map<std::string, std::string>>> connectionStateCache;

  runtime::Task<MultiWindowCallResult> call(WindowType type, std::string method, runtime::Value arguments);

  runtime::Task<MultiWindowCallResult> newRemoteDesktop(std::string remoteId, std::optional<std::string> password = {},
                                                        std::optional<bool> isSharedPassword = {},
                                                        std::optional<std::string> switchUuid = {},
                                                        std::optional<bool> forceRelay = {});
  runtime::Task<MultiWindowCallResult> newFileTransfer(std::string remoteId, std::optional<std::string> password = {},
                                                       std::optional<bool> isSharedPassword = {},
                                                       std::optional<bool> forceRelay = {},
                                                       std::optional<std::string> connToken = {});
  runtime::Task<MultiWindowCallResult> newViewCamera(std::string remoteId, std::optional<std::string> password = {},
                                                     std::optional<bool> isSharedPassword = {},
                                                     std::optional<bool> forceRelay = {},
                                                     std::optional<std::string> connToken = {});
  runtime::Task<MultiWindowCallResult> newPortForward(std::string remoteId, bool isRDP,
                                                      std::optional<std::string> password = {},
                                                      std::optional<bool> isSharedPassword = {},
                                                      std::optional<bool> forceRelay = {},
                                                      std::optional<std::string> connToken = {});
  runtime::Task<MultiWindowCallResult> newTerminal(std::string remoteId, std::optional<std::string> password = {},
                                                   std::optional<bool> isSharedPassword = {},
                                                   std::optional<bool> forceRelay = {},
                                                   std::optional<std::string> connToken = {});

  runtime::Task<MultiWindowCallResult> newSession(WindowType type, std::string methodName, std::string remoteId,
                                                  std::vector<WindowId>& windows, SessionLaunch launch);
  runtime::Task<MultiWindowCallResult> _newSession(bool openInTabs, WindowType type, std::string methodName,
                                                   std::string remoteId, std::vector<WindowId>& windows,
                                                   std::string msg, ScreenRectArg screenRect = {});
  runtime::Task<WindowId> newSessionWindow(WindowType type, std::string remoteId, std::string msg,
                                           std::vector<WindowId>& windows, bool withScreenRect);

  runtime::Task<void> registerActiveWindow(WindowId windowId);
  runtime::Task<void> unregisterActiveWindow(WindowId windowId);

  runtime::Task<void> closeAllSubWindows();
  runtime::Task<void> _closeWindows(WindowType type);
  void clearWindowType(WindowType type);

  // Installs this window's handler of window methods; "allow-display-wakelock" is answered here.
  void setMethodHandler(MultiWindowService::Handler handler);

  runtime::Task<void> moveTabToNewWindow(WindowId windowId, std::string peerId, std::string sessionId,
                                         WindowType windowType);
  runtime::Task<void> openMonitorSession(WindowId windowId, std::string peerId, std::int64_t display,
                                         std::int64_t displayCount, ScreenRectArg screenRect,
                                         std::int64_t windowType);

  runtime::Task<std::vector<std::string>> getOtherRemoteWindowCoords(WindowId windowId);
  // The raw JSON texts the main window gathered (decoding them is the session model's).
  runtime::Task<std::vector<std::string>> getOtherRemoteWindowCoordsFromMain();

  runtime::Task<bool> velmoraShowConnection(std::string peerId);
  runtime::Task<std::map<std::string, std::string>> velmoraConnectionStates();

  // The list of a kind (Main: a new list holding 0; Unknown: a new empty one).
  std::vector<WindowId>& windowsOf(WindowType type);
  std::vector<WindowId> _findWindowsByType(WindowType type);

  MultiWindowService& windows() { return *deps_.windows; }
  runtime::Scheduler& scheduler() { return *deps_.scheduler; }

  // The probes and product queries wait this long for one window.
  static constexpr std::chrono::milliseconds kProductCallLimit{2000};

 private:
  runtime::Task<void> _notifyActiveWindow();
  // One window's answer to "velmora_connection_states", stored in the cache when it is a JSON object.
  runtime::Task<void> askConnectionStates(WindowId id);
  runtime::Task<runtime::Reply> invoke(WindowId id, std::string method, runtime::Value arguments);
  void log(const std::string& line) const;

  Deps deps_;
  runtime::TaskSet background_;  // registrations started and not waited for; cancelled with the manager
  std::vector<WindowId> main_list_;
  std::vector<WindowId> unknown_list_;
};

}  // namespace velmora::ui::utils
