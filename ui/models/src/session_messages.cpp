// The messages of a session: the message-box dispatch to the shared dialogs, the restart and reconnect steps with
// their timers, the waiting-for-image dialog, toasts, and the screenshot result.

#include <algorithm>
#include <chrono>
#include <variant>

#include "velmora/ui/common/audit_dialogs.hpp"
#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/common/velmora_message_layout.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

using bridge::SessionId;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void close_tab(common::DialogEnvironment& env) {
  auto closed = common::closeConnection(env);
  if (!closed) env.debug("closeConnection failed: " + closed.error());
}

// The connection-end note about the message, then the tab closes, whatever the note dialog answered.
runtime::Task<void> note_then_close(common::DialogEnvironment& env, common::AuditSession audit,
                                    common::ConnEndMessage message) {
  co_await common::showConnEndAuditDialogCloseCanceled(env, audit, message);
  close_tab(env);
}

runtime::Task<void> relay_hint_dialog(FfiModel* model, std::weak_ptr<bool> alive, common::DialogEnvironment* e,
                                      common::OverlayDialogManager* m, std::string sid, std::string type,
                                      std::string title, std::string message) {
    auto shown = m->show<bool>(
        [=](common::DialogControls<bool>& c) {
          common::CustomAlertDialog d;
          d.content = common::msgboxContent(*e, type, title, message);
          auto again = [=](bool relay) {
            return [=] {
              c.close();
              if (!alive.expired()) model->reconnect(sid, relay);
            };
          };
          common::Nodes buttons;
          buttons.push_back(common::dialogButton(*e, "Close", [=] { c.close(); close_tab(*e); }, {}, true));
          if (type == "relay-hint") buttons.push_back(common::dialogButton(*e, "Connect via relay", again(true), {}, true));
          buttons.push_back(common::dialogButton(*e, "Retry", again(false)));
          if (type == "relay-hint2") buttons.push_back(common::dialogButton(*e, "Connect via relay", again(true), {}, true));
          d.actions = buttons;
          d.onCancel = [=] { c.close(); close_tab(*e); };
          d.max_width = 500;
          return d;
        },
        {.tag = sid + "-" + type});
    (void)co_await std::move(shown);
}

runtime::Task<void> waiting_dialog(common::DialogEnvironment* e, common::OverlayDialogManager* m, std::string sid,
                                   std::string type, std::string title, std::string text) {
    const bool product = e->isProduct();
    auto shown = m->show<bool>(
        [=](common::DialogControls<bool>& c) {
          common::CustomAlertDialog d;
          d.content = product ? common::velmoraWaitingForImageContent() : common::msgboxContent(*e, type, title, text);
          d.actions = common::Nodes{common::dialogButton(*e, "Cancel", [=] { c.close(); close_tab(*e); }, {}, true)};
          d.onCancel = [=] { c.close(); close_tab(*e); };
          d.max_width = product ? 440 : 500;
          return d;
        },
        {.tag = sid + "-waiting-for-image"});
    (void)co_await std::move(shown);
}

// Saving the screenshot: the user picks a file (none discards it) and the core writes it there; its failure text is
// shown in a message box.
runtime::Task<void> save_screenshot(common::DialogEnvironment* e, common::OverlayDialogManager* m,
                                    const SessionWindowHooks* window, std::string sid) {
  bridge::ParlaneImpl* core = e->core();
  if (core == nullptr) co_return;
  std::optional<std::string> path;
  if (window->saveFile) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string title = e->tr("Save as") + "...";
    const std::string name = "screenshot_" + std::to_string(seconds) + ".png";
    const std::string extension = "png";
    auto choosing = window->saveFile(title, name, extension);
    path = co_await choosing;
  } else {
    e->debug("no file-save chooser in this window: the screenshot is discarded");
  }
  if (!path) {
    const SessionId session(sid);
    const std::string discard = "2";
    auto discarding = core->sessionHandleScreenshot(session, discard);
    (void)co_await discarding;
    co_return;
  }
  const SessionId session(sid);
  const std::string save = "0:" + *path;
  auto saving = core->sessionHandleScreenshot(session, save);
  auto answer = co_await saving;
  const std::string error = answer ? *answer : answer.error().message;
  if (!error.empty()) common::msgBox(*e, sid, "custom-nook-nocancel-hasclose-error", "Take screenshot", error, "", *m);
}

runtime::Task<void> screenshot_dialog(common::DialogEnvironment* e, common::OverlayDialogManager* m,
                                      std::function<void()> saveAs, std::string sid) {
    auto tell = [e, sid](const char* action) {
      if (bridge::ParlaneImpl* core = e->core()) runtime::start_detached(core->sessionHandleScreenshot(SessionId(sid), action));
    };
    auto shown = m->show<bool>(
        [=](common::DialogControls<bool>& c) {
          common::CustomAlertDialog d;
          d.content = common::msgboxContent(*e, "custom-nook-nocancel-hasclose", "Take screenshot", "screenshot-action-tip");
          common::Node save_as = common::dialogButton(*e, "Save as", [=] {
            m->dismissAll();
            saveAs();
          });
          // The button reads translate("Save as") followed by "...".
          if (auto* button = std::get_if<common::ButtonNode>(&save_as.v)) button->label += "...";
          d.actions = common::Nodes{
              save_as,
              common::dialogButton(*e, "Copy to clipboard", [=] { tell("1"); m->dismissAll(); }),
              common::dialogButton(*e, "Cancel", [=] { tell("2"); m->dismissAll(); }, {}, true)};
          d.onCancel = [=] { tell("2"); c.close(); };
          d.max_width = 500;
          return d;
        },
        {.tag = "custom-nook-nocancel-hasclose-Take screenshot-Take screenshot"});
    (void)co_await std::move(shown);
}

}  // namespace

void FfiModel::handleMsgBox(const Json& event, const std::string& sessionId, const std::string& peerId) {
  auto ffi = parent();
  if (!ffi) return;
  common::OverlayDialogManager& manager = ffi->dialogManager();
  common::DialogEnvironment& env = context_.dialogs;
  const std::string type = text_field(event, "type");
  const std::string title = text_field(event, "title");
  const std::string text = text_field(event, "text");
  const std::string link = text_field(event, "link");
  const bool has_retry = text_field(event, "hasRetry") == "true";

  if (type == "restarting" || type == "restarting-show") {
    attention = false;
    connecting = true;
  } else if (title == "Connection Error" || contains(type, "error")) {
    attention = true;
    displayOperation.cancel();  // the pending display request ends with the connection
  }
  if (title == "Connection Error" || type == "restarting" || contains(type, "error")) turnRelativeMouseModeOff();

  if (type == "velmora-system-login") {
    start(common::enterVelmoraLoginDialog(env, sessionId, manager, text, peerId));
  } else if (type == "re-input-password") {
    common::wrongPasswordDialog(env, sessionId, manager, type, title, text);
  } else if (type == "input-2fa") {
    start(common::enter2FaDialog(env, sessionId, manager));
  } else if (type == "input-password") {
    start(common::enterPasswordDialog(env, sessionId, manager));
  } else if (type == "terminal-admin-login") {
    start(common::enterUserLoginDialog(env, sessionId, manager));
  } else if (type == "terminal-admin-login-password") {
    start(common::enterUserLoginAndPasswordDialog(env, sessionId, manager));
  } else if (type == "restarting") {
    restartStep(sessionId);
  } else if (type == "restarting-show") {
    restarting_timer_.cancel();
    reconnect(sessionId, false);
  } else if (type == "wait-remote-accept-nook") {
    common::showWaitAcceptDialog(env, type, title, text, manager);
  } else if (type == "on-uac" || type == "on-foreground-elevated") {
    common::showOnBlockDialog(env, sessionId, type, title, text, manager);
  } else if (type == "wait-uac") {
    common::showWaitUacDialog(env, sessionId, manager, type);
  } else if (type == "elevation-error") {
    common::showElevationError(env, sessionId, type, title, text, manager);
  } else if (type == "relay-hint" || type == "relay-hint2") {
    showRelayHintDialog(sessionId, type, title, text);
  } else if (text == "Connected, waiting for image...") {
    showConnectedWaitingForImage(sessionId, type, title, text);
  } else if (title == "Privacy mode") {
    std::weak_ptr<bool> alive = alive_;
    context_.scheduler.post_after(std::chrono::seconds(3), [this, alive, sessionId, type, title, text, link, has_retry] {
      if (!alive.expired()) showMsgBox(sessionId, type, title, text, link, has_retry);
    });
  } else {
    showMsgBox(sessionId, type, title, text, link, has_retry || shouldAutoRetryOnOffline(type, title, text));
  }
  notifyListeners();
}

void FfiModel::restartStep(const std::string& sessionId) {
  if (restarting_timer_.pending()) return;
  turnRelativeMouseModeOff();
  cancelPendingRestoreTimer();
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->sessionReconnect(SessionId(sessionId), false));
  cachedPeerData.permissions.clear();
  std::weak_ptr<bool> alive = alive_;
  restarting_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(std::chrono::seconds(5), [this, alive, sessionId] {
    if (alive.expired()) return;
    auto ffi = parent();
    if (ffi && ffi->closed()) return;
    reconnect(sessionId, false);
  }));
}

void FfiModel::reconnect(const std::string& sessionId, bool forceRelay) {
  // A reconnect asked for now (the dialog's Reconnect button) supersedes one armed for later; left armed, it
  // would send a second session_reconnect a moment after the first.
  reconnect_timer_.cancel();
  if (auto ffi = parent()) {
    if (FileTransferModel* files = ffi->fileModel()) files->sessionChanged();
  }
  attention = false;
  connecting = true;
  turnRelativeMouseModeOff();
  cancelPendingRestoreTimer();
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionReconnect(SessionId(sessionId), forceRelay));
  }
  cachedPeerData.permissions.clear();
  common::OverlayDialogManager* manager = dialogManager();
  if (manager == nullptr) return;
  manager->dismissAll();
  common::DialogEnvironment* env = &context_.dialogs;
  manager->showLoading(env->tr("Connecting..."), [env] { close_tab(*env); }, env->isProduct(), env->translate);
  notifyListeners();
}

void FfiModel::showMsgBox(const std::string& sessionId, const std::string& type, const std::string& title,
                          const std::string& text, const std::string& link, bool hasRetry) {
  common::OverlayDialogManager* manager = dialogManager();
  if (manager == nullptr) return;
  common::DialogEnvironment& env = context_.dialogs;
  std::weak_ptr<bool> alive = alive_;
  auto reconnect_action = [this, alive](common::OverlayDialogManager&, const std::string& sid, bool forceRelay) {
    if (!alive.expired()) reconnect(sid, forceRelay);
  };
  common::AuditSession audit{sessionId, manager, reconnect_action};
  const bool note = (title == "Connection Error" || type == "restarting") &&
                    common::allowAskForNoteAtEndOfConnection(env, &audit, false);
  if (note && !hasRetry) {
    // The connection has ended: a reconnect an earlier message or a restart armed would dismiss the note dialog
    // and reconnect what the user is closing, so the retry series ends here as it does under a plain message box.
    reconnect_timer_.cancel();
    restarting_timer_.cancel();
    reconnectDelaySeconds = 1;
    offlineSince.reset();
    start(note_then_close(env, audit, common::ConnEndMessage{type, title, text}));
    return;
  }
  common::MsgBoxOptions options;
  if (hasRetry) {
    options.reconnect = reconnect_action;
    if (!context_.isProduct()) options.reconnectTimeout = reconnectDelaySeconds;
    if (note) {
      // OK ends the connection: no reconnect comes, and the note about it is asked for before the tab closes.
      options.onSubmit = [this, alive, &env, audit, type, title, text] {
        if (alive.expired()) return;
        reconnect_timer_.cancel();
        restarting_timer_.cancel();  // nor does a restart's: it would dismiss the note dialog
        start(note_then_close(env, audit, common::ConnEndMessage{type, title, text}));
      };
    }
  }
  common::msgBox(env, sessionId, type, title, text, link, *manager, std::move(options));

  reconnect_timer_.cancel();
  if (hasRetry && !context_.isProduct()) {
    reconnect_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(
        std::chrono::seconds(reconnectDelaySeconds), [this, alive, sessionId] {
          if (!alive.expired()) reconnect(sessionId, false);
        }));
    // Doubles with each retry, but never beyond the cap (and so never overflows).
    reconnectDelaySeconds = std::min(reconnectDelaySeconds * 2, kMaxReconnectDelaySeconds);
  } else {
    reconnectDelaySeconds = 1;
    offlineSince.reset();
  }
}

bool FfiModel::shouldAutoRetryOnOffline(const std::string& type, const std::string& title, const std::string& text) {
  if (type != "error" || title != "Connection Error" || text != "Remote desktop is offline" || !pi.infoReceived) return false;
  const runtime::TimePoint now = context_.scheduler.now();
  if (!offlineSince) {
    offlineSince = now;
    return true;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - *offlineSince).count() < 30;
}

void FfiModel::showRelayHintDialog(const std::string& sessionId, const std::string& type, const std::string& title,
                                   const std::string& text) {
  common::OverlayDialogManager* manager = dialogManager();
  if (manager == nullptr) return;
  common::DialogEnvironment& env = context_.dialogs;
  const std::string hint = contains(text, "10054") || contains(text, "104") ? "" : "\n\n" + env.tr("relay_hint_tip");
  const std::string message = env.tr(text) + hint;
  std::weak_ptr<bool> alive = alive_;
  common::AuditSession audit{sessionId, manager, [this, alive](common::OverlayDialogManager&, const std::string& sid, bool relay) {
                               if (!alive.expired()) reconnect(sid, relay);
                             }};
  if (pi.infoReceived && common::allowAskForNoteAtEndOfConnection(env, &audit, false)) {
    // Only the note dialog's own buttons reconnect now: a reconnect armed earlier would dismiss it with the note.
    reconnect_timer_.cancel();
    restarting_timer_.cancel();
    start([](common::DialogEnvironment& e, common::AuditSession a, common::ConnEndMessage m) -> runtime::Task<void> {
      const bool kept = co_await common::showConnEndAuditDialogCloseCanceled(e, a, m);
      if (!kept) close_tab(e);
    }(env, audit, common::ConnEndMessage{type, title, message}));
    return;
  }
  start(relay_hint_dialog(this, alive, &env, manager, sessionId, type, title, message));
}

void FfiModel::showConnectedWaitingForImage(const std::string& sessionId, const std::string& type,
                                            const std::string& title, const std::string& text) {
  if (!firstImagePending.get()) return;
  common::OverlayDialogManager* manager = dialogManager();
  if (manager == nullptr) return;
  start(waiting_dialog(&context_.dialogs, manager, sessionId, type, title, text));
  waitingDialogShown.set(true);
  std::weak_ptr<bool> alive = alive_;
  waiting_dialog_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(std::chrono::milliseconds(1500), [this, alive, sessionId] {
    if (alive.expired() || !firstImagePending.get() || renderSwitchPending) return;
    if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->sessionInputOsPassword(SessionId(sessionId), ""));
  }));
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionOnWaitingForImageDialogShow(SessionId(sessionId)));
  }
}

void FfiModel::handleToast(const Json& event) {
  std::string type = text_field(event, "type");
  if (type.empty()) type = "info";
  const std::string text = text_field(event, "text");
  int64_t duration = 2000;
  if (auto found = event.find("dur_msec"); found != event.end() && found->is_number_integer()) duration = found->get<int64_t>();
  common::DialogEnvironment& env = context_.dialogs;
  if (text.empty()) {
    // A loading indicator for the duration, closed early by a click (its Cancel).
    if (common::OverlayDialogManager* manager = dialogManager()) {
      const std::string tag = manager->showLoading("", [] {}, env.isProduct(), env.translate);
      common::OverlayDialogManager* m = manager;
      std::weak_ptr<bool> alive = alive_;
      context_.scheduler.post_after(std::chrono::milliseconds(std::max<int64_t>(duration, 0)), [m, alive, tag] {
        if (!alive.expired()) m->dismissByTag(tag);
      });
    }
    return;
  }
  // One at a time, for the duration the core asked.
  if (env.toasts != nullptr) {
    (void)env.toasts->showAlone(env.tr(text), std::chrono::milliseconds(std::max<int64_t>(duration, 0)),
                                contains(type, "error"));
  }
}

void FfiModel::cancelMsgBox(const Json& event, const std::string& sessionId) {
  if (common::OverlayDialogManager* manager = dialogManager()) manager->dismissByTag(sessionId + "-" + text_field(event, "tag"));
}

void FfiModel::handleUseTextureRender(const Json& event, const std::string& sessionId) {
  if (auto session = parent()) session->imageModel().setUseTextureRender(text_field(event, "v") == "Y");
  firstImagePending.set(true);
  renderSwitchPending = true;
  showConnectedWaitingForImage(sessionId, "success", "Successful", "Connected, waiting for image...");
}

void FfiModel::handleScreenshot(const Json& event, const std::string& sessionId) {
  screenshot_timer_.cancel();
  takingScreenshot.set(false);
  const std::string msg = text_field(event, "msg");
  common::OverlayDialogManager* manager = dialogManager();
  if (manager == nullptr) return;
  if (!msg.empty()) {
    common::msgBox(context_.dialogs, sessionId, "custom-nook-nocancel-hasclose", "Take screenshot", msg, "", *manager);
    return;
  }
  manager->dismissAll();
  // The file chooser runs as a task of the session state: it ends with the session.
  std::weak_ptr<bool> alive = alive_;
  auto save_as = [this, alive, manager, sessionId] {
    if (alive.expired()) return;
    context_.scheduler.post([this, alive, manager, sessionId] {
      if (!alive.expired()) start(save_screenshot(&context_.dialogs, manager, &context_.window, sessionId));
    });
  };
  start(screenshot_dialog(&context_.dialogs, manager, std::move(save_as), sessionId));
}

}  // namespace velmora::ui::models
