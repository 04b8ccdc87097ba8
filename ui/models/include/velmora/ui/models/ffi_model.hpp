#pragma once
// FfiModel: the state of one session as the user interface sees it, and the dispatcher of the session's events.
// The core reports everything that happens in a session as JSON objects whose "name" says what happened; the
// dispatcher hands each to its owner by a table of names. Peer information and displays, and the messages,
// dialogs and reconnection of a session, are methods of this model too (their own source files).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/bridge/event_to_ui.hpp"
#include "velmora/ui/models/display_operation.hpp"
#include "velmora/ui/models/event_fields.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class FFI;
class FileTransferModel;
class PlatformFFI;

// The reconnect delay doubles with every message that offers a retry, up to this many seconds.
inline constexpr int kMaxReconnectDelaySeconds = 30;

using SessionDispatcher = std::function<runtime::Task<void>(Json event)>;

class FfiModel {
 public:
  FfiModel(SessionContext& context, std::weak_ptr<FFI> parent, std::string sessionId);
  FfiModel(const FfiModel&) = delete;
  FfiModel& operator=(const FfiModel&) = delete;
  ~FfiModel();

  // --- the session state -----------------------------------------------------------------------------------
  CachedPeerData cachedPeerData;
  PeerInfo pi;
  std::optional<int> selectedDisplay;
  bool restoreSavedDisplay = false;
  std::optional<int> pendingRestoreDisplay;
  std::optional<Rect> lastDisplaysRect;
  std::optional<bool> secure;
  std::optional<bool> direct;
  bool touchMode = false;
  int reconnectDelaySeconds = 1;
  std::optional<runtime::TimePoint> offlineSince;
  bool viewOnly = false;
  bool showMyCursor = false;
  runtime::Observable<bool> waitingDialogShown{true};
  runtime::Observable<bool> firstImagePending{true};
  bool attention = false;
  bool connecting = true;
  bool renderSwitchPending = false;
  runtime::Observable<Json> dropState{Json::object()};
  runtime::Observable<Json> displayReply{Json::object()};
  // The session's pending display request; cancelled by a connection error, the end of the stream, clear and close.
  VelmoraDisplayOperation displayOperation;
  runtime::Observable<Json> workspaceState{Json::object()};

  // The permission map is the cached data's own.
  std::map<std::string, bool>& permissions() { return cachedPeerData.permissions; }
  const std::string& sessionId() const { return session_id_; }
  // The session object this state belongs to (null once it is gone).
  std::shared_ptr<FFI> session() const { return parent_.lock(); }

  // Listeners (the session's screens) hear every change the model announces.
  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);
  void notifyListeners();

  // "attention", "open" or "connecting".
  std::string velmoraConnectionPhase() const;
  bool keyboard() const;
  bool isPeerWindows() const { return pi.platform == "Windows"; }
  bool isPeerLinux() const { return pi.platform == "Linux"; }
  bool isPeerAndroid() const { return pi.platform == "Android"; }

  // Timers of the session state (the tests read them).
  bool restoreTimerPending() const { return restore_timer_.pending(); }
  bool reconnectTimerPending() const { return reconnect_timer_.pending(); }
  bool restartingTimerPending() const { return restarting_timer_.pending(); }
  bool waitingDialogTimerPending() const { return waiting_dialog_timer_.pending(); }
  void cancelRestartingTimer() { restarting_timer_.cancel(); }
  void cancelReconnectTimer() { reconnect_timer_.cancel(); }
  void cancelWaitingDialogTimer() { waiting_dialog_timer_.cancel(); }

  // --- the dispatcher ---------------------------------------------------------------------------------------
  SessionDispatcher startEventListener(std::string sessionId, std::string peerId);
  // Makes the dispatcher, bound to these two values, the window's fallback for global events that no named handler
  // takes; the latest call in a window wins. Events reaching it after this model is gone are dropped.
  runtime::Task<void> updateEventListener(PlatformFFI& platform, std::string sessionId, std::string peerId);
  // Dispatches as a task of this model (it ends with the model).
  void dispatchOwned(Json event, const std::string& sessionId, const std::string& peerId);
  runtime::Task<void> dispatch(Json event, std::string sessionId, std::string peerId);
  // Runs the event at once when its handler finishes at once (or nobody handles it); false when it needs dispatch.
  bool dispatchNow(const Json& event, const std::string& sessionId, const std::string& peerId);
  // The same for the fields of a flat event: false when its handler needs the event as a tree (then the caller
  // hands the tree to dispatchNow).
  bool dispatchFields(const EventFields& event, const std::string& sessionId, const std::string& peerId);
  // The event names the dispatcher knows, in table order.
  static std::vector<std::string_view> eventNames();

  void clear();
  // The file side of the session, when it is a file-transfer session.
  FileTransferModel* fileModel() const;
  // Logs an event that no model of this window takes.
  void logEventWithoutModel(std::string_view name) const;
  void updatePermission(const Json& event, const std::string& peerId);
  void updatePermission(const EventFields& event, const std::string& peerId);
  void setPermissions(std::map<std::string, bool> permissions) { cachedPeerData.permissions = std::move(permissions); }
  void clearPermissions() { cachedPeerData.permissions.clear(); }
  void setConnectionType(const std::string& peerId, bool secure, bool direct, const std::string& streamType);
  void handleCursorId(const Json& event);
  void updateLastCursorId(const Json& event);
  // A cursor image of the stream: it becomes the current cursor and its picture.
  runtime::Task<void> handleCursorData(bridge::EventToUI::Cursor cursor);
  void updatePrivacyMode(const std::string& sessionId, const std::string& peerId);
  void updateBlockInputState(const Json& event, const std::string& peerId);
  void setViewOnly(const std::string& peerId, bool value);
  void setShowMyCursor(bool value);
  runtime::Task<void> handleCachedPeerData(CachedPeerData data, std::string peerId);
  // "sync_peer_option": "view-only", "keyboard_mode" and "input_source" (other keys: nothing). Event is the Json
  // tree or the fields of the flat event.
  template <class Event>
  void handleSyncPeerOption(const Event& event, const std::string& peerId);
  // "on_url_scheme_received": an app link goes to the link handler; "close" closes every window; else the window
  // comes to the front.
  void onUrlSchemeReceived(const Json& event);

  // --- peer information and displays (peer_state.cpp) -------------------------------------------------------
  // Validates the whole event before anything of it is applied; a malformed one is refused with a logged error
  // and a message box, leaving the session as it was.
  runtime::Task<void> handlePeerInfo(Json event, std::string peerId, bool fromCache);
  void handleSyncPeerInfo(const Json& event, const std::string& sessionId, const std::string& peerId);
  void handlePlatformAdditions(const Json& event);
  void handleSwitchDisplay(const Json& event, const std::string& sessionId, const std::string& peerId);
  void handleResolutions(const std::string& value);
  void handleFollowCurrentDisplay(const Json& event, const std::string& sessionId, const std::string& peerId);
  void updateCurDisplay(const std::string& sessionId, bool updateCursorPos = false);
  void switchToNewDisplay(int index, const std::string& sessionId, const std::string& peerId,
                          bool updateCursorPos = false);
  std::optional<Rect> displaysRect() const;
  std::optional<Rect> globalDisplaysRect() const;
  void rememberScreen(int index);
  void cancelPendingRestoreTimer();
  // The display-restore step, run by the 1500 ms timer or the first frame (whichever comes first).
  void applyPendingMonitorRestore();
  // With the use-all-my-displays setting on, a peer of several UI sessions shows display i on local screen i: this
  // window goes full screen on the first screen, the other displays open in windows of their own.
  runtime::Task<void> tryUseAllMyDisplaysForTheRemoteSession(std::string peerId);
  // The audit server's GUID of this connection, handed to the core (audit_guid.cpp); started by every peer
  // information, never waited for.
  runtime::Task<void> queryAuditGuid(std::string peerId);
  // Sets the keyboard mode the session starts in (after every peer information and an input-source change).
  runtime::Task<void> checkDesktopKeyboardMode();

  // --- messages, dialogs and reconnection (session_messages.cpp) --------------------------------------------
  void handleMsgBox(const Json& event, const std::string& sessionId, const std::string& peerId);
  void showMsgBox(const std::string& sessionId, const std::string& type, const std::string& title,
                  const std::string& text, const std::string& link, bool hasRetry);
  bool shouldAutoRetryOnOffline(const std::string& type, const std::string& title, const std::string& text);
  void reconnect(const std::string& sessionId, bool forceRelay);
  void showRelayHintDialog(const std::string& sessionId, const std::string& type, const std::string& title,
                           const std::string& text);
  void showConnectedWaitingForImage(const std::string& sessionId, const std::string& type, const std::string& title,
                                    const std::string& text);
  void handleToast(const Json& event);
  void cancelMsgBox(const Json& event, const std::string& sessionId);
  void handleUseTextureRender(const Json& event, const std::string& sessionId);
  void handleScreenshot(const Json& event, const std::string& sessionId);
  // "printer_request" ("id", "path"): the "Incoming Print Job" dialog (printer_request.cpp).
  void handlePrinterRequest(const Json& event, const std::string& sessionId);

  // --- the toolbar's screenshot entry (screenshot_entry.cpp) ------------------------------------------------
  // Offered in desktop sessions and camera views whose core answers "true" to "is_screenshot_supported".
  bool screenshotOffered() const;
  // True (the entry disabled) from a take until the "screenshot" answer arrives or 30 s pass.
  runtime::Observable<bool> takingScreenshot{false};
  // The entry's text: "Take screenshot", or "Taking screenshot" followed by " ..." while one is taken.
  std::string screenshotLabel() const;
  // Asks the core for a screenshot of the shown display; with all displays shown together it shows why it cannot,
  // without asking the core.
  void takeScreenshot();

 private:
  struct Entry;
  // The dispatcher's rows: every family's, one row per event name.
  static const std::vector<Entry>& table();
  static std::vector<Entry> messageEntries();
  static std::vector<Entry> peerEntries();
  static std::vector<Entry> inputEntries();
  static std::vector<Entry> productEntries();
  static std::vector<Entry> chatEntries();
  static std::vector<Entry> fileEntries();
  static std::vector<Entry> serverEntries();
  // The row of the event's name, or null (logged) when no row has it.
  const Entry* entryOf(const Json& event);
  const Entry* entryOf(std::string_view name);
  void applyPermissions(bool keyboardBefore, const std::string& peerId);

  std::shared_ptr<FFI> parent() const { return parent_.lock(); }
  common::OverlayDialogManager* dialogManager() const;
  ConnType connType() const;
  void restartStep(const std::string& sessionId);
  // Relative mouse mode goes off (when it is on) through the session's input model.
  void turnRelativeMouseModeOff();
  void start(runtime::Task<void> task) { tasks_.add(std::move(task)); }
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  std::weak_ptr<FFI> parent_;
  std::string session_id_;
  runtime::Observable<uint64_t> changes_{0};
  std::string keyboard_state_peer_;
  std::string keyboard_state_tag_;
  runtime::ScopedTimer restore_timer_;
  runtime::ScopedTimer reconnect_timer_;
  runtime::ScopedTimer restarting_timer_;
  runtime::ScopedTimer waiting_dialog_timer_;
  runtime::ScopedTimer screenshot_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  runtime::TaskSet tasks_;  // handlers that are not waited for; last, so they end before the state they use
};

// The audit server's code of a connection type.
int auditConnTypeCode(ConnType type);

// A JSON value in the text form the core's loosely typed fields are read in ("1" and 1 both give "1"); the empty
// text for an absent key.
std::string text_field(const Json& event, std::string_view key);

}  // namespace velmora::ui::models
