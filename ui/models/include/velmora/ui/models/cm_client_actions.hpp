#pragma once
// CmClientActions: what the controls of a client's panel in the connection manager ask of the core, on the
// window's client list (ServerModel). Every control runs through the click guard, so that a click the remote side
// produces inside the connection manager (while it drives this computer's pointer) has no effect: unless the local
// option "allow-remote-cm-modification" is on, the click's time is noted, the core is told of the click, and 120 ms
// later the action runs only if the core's last remote click lies more than 120 ms before it.
// UI thread only; the actions object must outlive the tasks it starts (the window owns both).

#include <cstdint>
#include <functional>
#include <string>

#include "velmora/ui/models/cm_client.hpp"
#include "velmora/ui/models/server_model.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

inline constexpr std::chrono::milliseconds kCmClickGuardDelay{120};
// How long closing the window waits for the core before the app ends anyway.
inline constexpr std::chrono::milliseconds kCmCloseLimit{5000};

// The client permissions a panel toggles, by the name the core takes.
enum class CmPermission { keyboard, clipboard, audio, file, restart, recording, privacyMode };
std::string to_text(CmPermission permission);

class CmClientActions {
 public:
  // `wallClockMs` gives the time in whole milliseconds since the Unix epoch (the core's click times are on that
  // clock); the system clock when empty.
  CmClientActions(SessionContext& context, ServerModel& server, std::function<int64_t()> wallClockMs = {});

  // The click guard around `action` for the client `connId`; completes when the action ran or was dropped.
  runtime::Task<void> guarded(int64_t connId, std::function<void()> action);

  // The panel's controls (each meant to be run through guarded()). None waits for the core unless it says so.
  void accept(Client& client);   // "Accept": the client counts as authorised at once
  void cancel(int64_t connId);   // "Cancel": the client leaves the list
  void disconnect(int64_t connId);
  // "Close" on a client that is no longer connected: awaited, then the core's count is asked; 0 closes the window.
  runtime::Task<void> closeDisconnected(int64_t connId);
  // The toggle shows the new state at once; the core is told without waiting.
  void switchPermission(Client& client, CmPermission permission, bool enabled);
  void elevate(int64_t connId);          // the window is minimised after the request
  void acceptAndElevate(Client& client);
  void switchBack(int64_t connId);
  void answerVoiceCall(int64_t connId, bool accept);
  void stopVoiceCall(int64_t connId);

  // The window is closed: every listed client's connection is closed and the window's global session object too,
  // all at once and all awaited, and then `terminate` ends the app; after kCmCloseLimit it ends the app without
  // waiting longer. `terminate` runs once.
  runtime::Task<void> closeWindow(std::function<runtime::Task<void>()> closeGlobalSession, std::function<void()> terminate);

  // Whether the panel of `client` offers "Elevate", and "Accept and Elevate" (which also needs the built-in option
  // "hide-elevate-button-in-accept-window" not to be "Y").
  bool offersElevation(const Client& client) const;
  bool offersAcceptAndElevate(const Client& client) const;

 private:
  int64_t nowMs() const;

  SessionContext& context_;
  ServerModel& server_;
  std::function<int64_t()> wall_clock_ms_;
};

}  // namespace velmora::ui::models
