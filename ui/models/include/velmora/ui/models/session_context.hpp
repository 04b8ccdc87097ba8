#pragma once
// What a session's models reach of their window: the UI thread, the binding to the core, the shared dialogs, the
// object registry of the per-peer states, the window state and the log. One per window, made by the window's
// launcher (tests make their own); it outlives every session of the window.

#include <functional>
#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/session_window.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// The connection types in the order of their enumeration (the core counts sessions by this position).
struct RelativeMouseWindow;
class FrameCopier;

enum class ConnType : int { defaultConn = 0, fileTransfer = 1, portForward = 2, rdp = 3, viewCamera = 4, terminal = 5 };

enum class WindowRole { kMain, kConnectionManager, kRemoteDesktop, kViewCamera, kFileTransfer, kPortForward, kTerminal, kOther };

struct SessionContext {
  runtime::Scheduler& scheduler;
  common::DialogEnvironment& dialogs;
  common::BackNavigation& back;
  runtime::ObjectRegistry& registry;
  StateGlobal& stateGlobal;
  WindowRole role = WindowRole::kRemoteDesktop;
  std::function<void(const std::string&)> log;
  // Runs a task the window owns (cancelled when the window goes); detached when none is given.
  std::function<void(runtime::Task<void>)> spawn;
  // The window's relative-mouse capture, shared by its sessions; null when the window has no app host to capture
  // the pointer (relative mouse mode then never comes on).
  RelativeMouseWindow* relativeMouse = nullptr;
  // The window around the session: other windows, screens, placement, links, the file-save chooser.
  SessionWindowHooks window = {};
  // The window's messenger, on which the session views reach the UI engine's plug-ins (textures); null in windows
  // without a host.
  runtime::Messenger* messenger = nullptr;
  // Copies large frames out of the core's memory off the UI thread; null copies them on it.
  FrameCopier* frameCopier = nullptr;

  bridge::ParlaneImpl* core() const { return dialogs.core ? dialogs.core() : nullptr; }
  bool isProduct() const { return dialogs.isProduct && dialogs.isProduct(); }
  void run(runtime::Task<void> task) const {
    if (spawn) {
      spawn(std::move(task));
    } else {
      runtime::start_detached(std::move(task));
    }
  }
  void debug(const std::string& line) const {
    if (log) log(line);
  }
};

}  // namespace velmora::ui::models
