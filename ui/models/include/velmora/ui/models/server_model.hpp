#pragma once
// ServerModel: the controlled side's state as the user interface sees it: the core's connection status, the
// one-time password and the password and approval settings, whether elevation is offered, and the clients that
// connect to this computer. The session dispatcher feeds it the core's connection events; a poll every 500 ms
// reads the connection status and the password settings and, in the connection manager's window, checks that the
// core holds as many clients as the list (reloading it when not) and shows, hides and finally closes the window by
// the list. Every session object makes one; the window's global session object's is the one that matters.
// UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/cm_client.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class FFI;

inline constexpr std::chrono::milliseconds kServerPollInterval{500};
// The connection manager's window closes on the 13th poll in a row that finds no client.
inline constexpr int64_t kEmptyClientTicksBeforeClose = 12;
inline constexpr std::chrono::seconds kCmAutoMinimizeDelay{3};

// The dialog tag of a connection's login dialog: "LOGIN" followed by the decimal connection id.
std::string getLoginDialogTag(int64_t connId);

// What the connection manager's window does when the client list asks it to; each may be empty.
struct CmWindowActions {
  std::function<void()> show;          // unless the window is to stay hidden
  std::function<void()> hide;
  std::function<void()> close;         // through the window manager
  std::function<void()> bringToFront;
  std::function<void()> minimize;
};

// The connection manager's tab list, kept index-aligned with `clients` (the i-th tab is the i-th client's, keyed by
// its decimal id). The window's page installs it; every member may be empty.
struct CmTabHooks {
  std::function<void(const Client&)> add;  // adds the client's tab, or selects it when its key is there
  std::function<void(int index)> remove;   // through the tab list, whose removal callback runs
  std::function<void()> clear;             // without the removal callback
  std::function<void(int index)> jumpTo;   // a negative index is ignored
  std::function<int()> selected;           // the selected index (may lie outside the list)
};

class ServerModel {
 public:
  // Starts the poll (and one more at once when the core reports its options synced); it lives as long as the model.
  ServerModel(SessionContext& context, std::weak_ptr<FFI> owner);
  ServerModel(const ServerModel&) = delete;
  ServerModel& operator=(const ServerModel&) = delete;
  ~ServerModel();

  bool serviceStarted = false;
  bool showElevation = false;
  // Set once by the connection manager's start-up: its "hide_cm" setting read "true".
  bool hideCm = false;
  int64_t connectStatus = 0;
  std::string approveMode;
  bool allowNumericOneTimePassword = false;
  int64_t emptyClientTicks = 0;
  std::string serverPassword;
  // This computer's ID as the home page shows it (grouped by formatID); "Generating ..." until the core gave one.
  std::string serverId;
  std::vector<Client> clients;

  // "use-temporary-password", "use-permanent-password" or "use-both-passwords" (anything else read counts as both).
  std::string verificationMethod() const;
  // "6", "8" or "10" (anything else read counts as "6").
  std::string temporaryPasswordLength() const;
  bool cmHiddenTimerPending() const { return cm_hidden_timer_.pending(); }
  // A pointer press or move over the connection manager's tabs keeps the window up.
  void cancelCmHiddenTimer() { cm_hidden_timer_.cancel(); }

  void setWindowActions(CmWindowActions actions) { window_ = std::move(actions); }
  void setTabHooks(CmTabHooks hooks) { tabs_ = std::move(hooks); }
  // Selects the tab of the client `connId` (nothing when none has it).
  void jumpTo(int64_t connId);
  // The client of the selected tab, or null.
  Client* selectedClient();
  Client* findClient(int64_t connId);
  // Drops a client and its tab (the tab list's removal callback runs) and tells the listeners.
  void removeClient(int64_t connId);
  const CmWindowActions& windowActions() const { return window_; }
  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);
  void notifyListeners();

  // The main window's start-up: the owner's dispatcher takes the window's unclaimed events, the service starts, and
  // the client list is read (not waited for).
  runtime::Task<void> startService();
  // One tick of the poll; nothing while an earlier tick still waits for the core.
  runtime::Task<void> poll();
  runtime::Task<void> updatePasswordModel();
  // Reads this computer's ID; a new one is shown and the listeners are told. Called every second by the home page.
  runtime::Task<void> fetchID();
  // Replaces the list by the core's; an answer that is not a JSON list changes nothing.
  runtime::Task<void> updateClientState();
  // The reload's step after the core answered: the list's text replaces every client and tab.
  void reloadClients(const std::string& text);

  // The core's connection events, each given the decoded event; failures are logged, never passed on.
  void addConnection(const Json& event);
  void onClientRemove(const Json& event);
  void updateVoiceCallState(const Json& event);
  void setShowElevation(bool show);
  // The accept control: the core is told (not waited for) and the client counts as authorised at once.
  void sendLoginResponse(Client& client);

 private:
  void schedulePoll();
  runtime::Task<void> pollWhenSynced();
  void addTab(const Client& client);
  void dismissLoginDialog(int64_t connId);
  void later(std::function<void()> step);
  bool inCm() const { return context_.role == WindowRole::kConnectionManager; }
  void showWindow() {
    if (!hideCm && window_.show) window_.show();
  }
  void hideWindow() {
    if (window_.hide) window_.hide();
  }

  SessionContext& context_;
  std::weak_ptr<FFI> owner_;
  CmWindowActions window_;
  CmTabHooks tabs_;
  // A tick that finds the last one still waiting for the core is skipped: a slow core would pile the calls up.
  bool polling_ = false;
  std::string verification_method_;
  std::string temporary_password_length_;
  runtime::ScopedTimer poll_timer_;
  runtime::ScopedTimer cm_hidden_timer_;
  runtime::TaskSet tasks_;
  runtime::Observable<uint64_t> changes_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
