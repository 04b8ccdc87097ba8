#include "velmora/ui/common/session_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/windows_sessions.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

using bridge::SessionId;
using Controls = DialogControls<bool>;

std::function<void()> closer(const Controls& controls) {
  return [controls] { controls.close(); };
}

// A request the remote side may refuse (restart, switching sides): a refusal is shown in a box titled with the
// action, as a failed screenshot is, instead of the request seeming to have gone through. True when it was carried.
runtime::Task<bool> carried_or_shown(DialogEnvironment* e, OverlayDialogManager* m, std::string sessionId,
                                     std::string title, bridge::CoreFuture<void> request) {
  auto done = co_await request;
  if (done) co_return true;
  e->debug(title + " failed: " + done.error().code + " " + done.error().message);
  msgBox(*e, sessionId, "custom-nook-nocancel-hasclose-error", title, done.error().message, "", *m);
  co_return false;
}

// Elevation the remote side refuses: the wait box gives way to the elevation error, whose Retry asks again.
runtime::Task<void> elevate_or_show(DialogEnvironment* e, OverlayDialogManager* m, std::string sessionId,
                                    bridge::CoreFuture<void> request) {
  auto done = co_await request;
  if (done) co_return;
  e->debug("elevation failed: " + done.error().code + " " + done.error().message);
  m->dismissAll();
  showElevationError(*e, sessionId, "elevation-error", "Elevation Error", done.error().message, *m);
}

struct ElevationState {
  std::string way;  // "" = ask the remote user, "logon" = send an administrator's credentials
  std::shared_ptr<TextController> user = std::make_shared<TextController>();
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  std::string user_error, password_error;
  std::unique_ptr<PasswordInput> password_input;
};

}  // namespace

void showRequestElevationDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager) {
  manager.dismissAll();
  auto state = std::make_shared<ElevationState>();
  state->password_input = std::make_unique<PasswordInput>(state->password, false);
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>(
      [e, m, state, sessionId](Controls& controls) {
        auto submit = [e, m, state, sessionId, controls] {
          bridge::ParlaneImpl* core = e->core();
          if (state->way == "logon") {
            if (state->user->text().empty()) {
              state->user_error = e->tr("Empty Username");
              controls.setState();
              return;
            }
            if (state->password->text().empty()) {
              state->password_error = e->tr("Empty Password");
              controls.setState();
              return;
            }
          }
          const SessionId session(sessionId);
          std::optional<bridge::CoreFuture<void>> request;
          if (core != nullptr && state->way == "logon") {
            request.emplace(core->sessionElevateWithLogon(session, state->user->text(), state->password->text()));
          } else if (core != nullptr) {
            request.emplace(core->sessionElevateDirect(session));
          }
          controls.close(true);
          showWaitUacDialog(*e, sessionId, *m, "wait-uac");
          if (request) runtime::start_detached(elevate_or_show(e, m, sessionId, std::move(*request)));
        };
        auto pick = [state, controls](std::string way) {
          return [state, controls, way] {
            state->way = way;
            controls.setState();
          };
        };
        CustomAlertDialog d;
        d.title = text(e->tr("Request Elevation"));
        Nodes content{RadioNode{e->tr("Ask the remote user for authentication"),
                                e->tr("Choose this if the remote account is administrator"), state->way.empty(),
                                pick("")},
                      RadioNode{e->tr("Transmit the username and password of administrator"), "",
                                state->way == "logon", pick("logon")}};
        if (state->way == "logon") {
          BoxNode note;
          note.border = ColorRole::muted;
          note.radius = 6;
          note.pad_left = note.pad_top = note.pad_right = note.pad_bottom = 8;
          note.child.push_back(row({icon("info", 18), gap(0, 8), text(e->tr("still_click_uac_tip"))}));
          content.push_back(note);
          DialogTextFieldOptions user_options;
          user_options.hintText = e->tr("elevation_username_tip");
          user_options.prefixSymbol = "user";
          content.push_back(DialogTextField(state->user,
                                            state->user_error.empty() ? std::nullopt
                                                                      : std::optional<std::string>(state->user_error),
                                            e->tr("Username"), user_options));
          content.push_back(state->password_input->node(
              *e, state->password_error.empty() ? std::nullopt : std::optional<std::string>(state->password_error),
              [controls] { controls.setState(); }));
        }
        d.content = column(std::move(content), 8);
        d.actions = Nodes{dialogButton(*e, "Cancel", closer(controls), "close", true),
                          dialogButton(*e, "OK", submit, "check")};
        d.onSubmit = submit;
        d.onCancel = closer(controls);
        return d;
      },
      {.tag = sessionId + "-request-elevation"}));
}

void showWaitUacDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager, std::string type) {
  manager.dismissAll();
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>(
      [e, type](Controls& controls) {
        CustomAlertDialog d;
        d.content = msgboxContent(*e, type, "Wait", "wait_accept_uac_tip");
        d.actions = Nodes{dialogButton(*e, "OK", closer(controls), "check")};
        return d;  // no Enter or Esc action
      },
      {.tag = sessionId + "-wait-uac"}));
}

void showElevationError(DialogEnvironment& env, std::string sessionId, std::string type, std::string title,
                        std::string text_value, OverlayDialogManager& manager) {
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>(
      [e, m, sessionId, type, title, text_value](Controls& controls) {
        auto retry = [e, m, sessionId, controls] {
          controls.close();
          showRequestElevationDialog(*e, sessionId, *m);
        };
        CustomAlertDialog d;
        d.content = msgboxContent(*e, type, title, text_value);
        Nodes actions{dialogButton(*e, "Cancel", closer(controls), {}, true)};
        if (text_value != "No permission") actions.push_back(dialogButton(*e, "Retry", retry));
        d.actions = std::move(actions);
        d.onSubmit = retry;  // also without the Retry button
        d.onCancel = closer(controls);
        return d;
      },
      {.tag = sessionId + "-" + type}));
}

void showOnBlockDialog(DialogEnvironment& env, std::string sessionId, std::string type, std::string title,
                       std::string text_value, OverlayDialogManager& manager) {
  if (manager.existing(sessionId + "-wait-uac") || manager.existing(sessionId + "-request-elevation")) return;
  const std::string body = env.tr(text_value) + (type.find("uac") != std::string::npos ? "\n" : "\n\n") +
                           env.tr("request_elevation_tip");
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>(
      [e, m, sessionId, type, title, body](Controls& controls) {
        auto request = [e, m, sessionId, controls] {
          controls.close();
          showRequestElevationDialog(*e, sessionId, *m);
        };
        CustomAlertDialog d;
        // The body is already translated; translating it again gives it back unchanged.
        d.content = msgboxContent(*e, type, title, body);
        d.actions = Nodes{dialogButton(*e, "Wait", closer(controls), {}, true),
                          dialogButton(*e, "Request Elevation", request)};
        d.onSubmit = request;
        d.onCancel = closer(controls);
        return d;
      },
      {.tag = sessionId + "-" + type}));
}

void showWaitAcceptDialog(DialogEnvironment& env, std::string type, std::string title, std::string text_value,
                          OverlayDialogManager& manager) {
  manager.dismissAll();
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, type, title, text_value](Controls&) {
    auto cancel = [e] {
      auto closed = closeConnection(*e);
      if (!closed) e->debug("closeConnection failed: " + closed.error());
    };
    CustomAlertDialog d;
    d.content = msgboxContent(*e, type, title, text_value);
    d.actions = Nodes{dialogButton(*e, "Cancel", cancel, {}, true)};
    d.onCancel = cancel;
    return d;
  }));
}

namespace {

struct OsPasswordState {
  std::shared_ptr<TextController> password;
  bool auto_login = false;
  std::unique_ptr<PasswordInput> input;
};

}  // namespace

runtime::Task<void> showSetOSPassword(DialogEnvironment& env, std::string sessionId, bool login,
                                      OverlayDialogManager& manager, std::optional<std::string> osPassword,
                                      std::function<void()> closeCallback) {
  bridge::ParlaneImpl* core = env.core();
  std::string password = osPassword.value_or("");
  std::optional<std::string> auto_login;
  if (core != nullptr) {
    const SessionId session(sessionId);
    if (!osPassword) {
      const std::string key = "os-password";
      auto reading = core->sessionGetOption(session, key);
      auto stored = co_await reading;
      if (stored && *stored) password = **stored;
    }
    const std::string key = "auto-login";
    auto reading = core->sessionGetOption(session, key);
    auto stored = co_await reading;
    if (stored) auto_login = *stored;
  }
  auto state = std::make_shared<OsPasswordState>();
  state->password = std::make_shared<TextController>(password);
  state->auto_login = !auto_login || !auto_login->empty();  // an absent answer also counts as ticked
  state->input = std::make_unique<PasswordInput>(state->password, true);
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, sessionId, login, closeCallback](Controls& controls) {
    auto cancel = [controls, closeCallback] {
      controls.close();
      if (closeCallback) closeCallback();
    };
    auto ok = [e, state, sessionId, login, controls, closeCallback] {
      // As typed: a blank is a valid password character.
      const std::string value = state->password->text();
      if (bridge::ParlaneImpl* c = e->core()) {
        const SessionId id(sessionId);
        runtime::start_detached(c->sessionPeerOption(id, "os-password", value));
        runtime::start_detached(c->sessionPeerOption(id, "auto-login", state->auto_login ? "Y" : ""));
        if (!value.empty() && login) runtime::start_detached(c->sessionInputOsPassword(id, value));
      }
      controls.close(true);
      if (closeCallback) closeCallback();
    };
    CustomAlertDialog d;
    d.title = row({icon("lock", 20), gap(0, 8), text(e->tr("OS Password"))});
    CheckboxNode auto_box;
    auto_box.label = e->tr("Auto Login");
    auto_box.value = state->auto_login;
    auto_box.on_changed = [state, controls](std::optional<bool> v) {
      if (!v) return;
      state->auto_login = *v;
      controls.setState();
    };
    d.content = column({state->input->node(*e, std::nullopt, [controls] { controls.setState(); }), auto_box}, 8);
    d.actions = Nodes{dialogButton(*e, "Cancel", cancel, "close", true), dialogButton(*e, "OK", ok, "check")};
    d.onSubmit = ok;
    d.onCancel = cancel;
    return d;
  }));
}

runtime::Task<void> showRestartRemoteDevice(DialogEnvironment& env, PeerNames peer, std::string id,
                                            std::string sessionId, OverlayDialogManager& manager) {
  DialogEnvironment* e = &env;
  // The dialog is made before it is awaited: g++ 12 destroys a temporary in a co_await operand twice, and the
  // builder's captured names were freed twice when the question closed.
  auto shown = manager.show<bool>([e, peer, id](Controls& controls) {
    auto ok = [controls] { controls.close(true); };
    CustomAlertDialog d;
    d.title = row({icon("warning", 20), gap(0, 8), text(e->tr("Restart remote device"))});
    d.content = text(e->tr("Are you sure you want to restart") + " \n" + peer.username + "@" + peer.hostname + "(" +
                     id + ") ?");
    d.actions = Nodes{dialogButton(*e, "Cancel", closer(controls), "close", true), dialogButton(*e, "OK", ok, "check")};
    d.onSubmit = ok;
    d.onCancel = closer(controls);
    return d;
  });
  auto answer = co_await std::move(shown);
  if (answer && *answer && **answer) {
    if (bridge::ParlaneImpl* core = env.core()) {
      const SessionId session(sessionId);
      auto restarting = carried_or_shown(e, &manager, sessionId, "Restart remote device",
                                         core->sessionRestartRemoteDevice(session));
      (void)co_await restarting;
    }
  }
}

namespace {

runtime::Task<void> switch_sides(DialogEnvironment* e, OverlayDialogManager* m, std::string sessionId, std::string id) {
  if (bridge::ParlaneImpl* core = e->core()) {
    const SessionId session(sessionId);
    auto switching = carried_or_shown(e, m, sessionId, "Switch Sides", core->sessionSwitchSides(session));
    // Sides did not switch: the connection stays, rather than ending for a switch that never happened.
    if (!co_await switching) co_return;
  }
  auto closed = closeConnection(*e, id);
  if (!closed) e->debug("closeConnection failed: " + closed.error());
}

}  // namespace

void showConfirmSwitchSidesDialog(DialogEnvironment& env, std::string sessionId, std::string id,
                                  OverlayDialogManager& manager) {
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>([e, m, sessionId, id](Controls& controls) {
    auto ok = [e, m, sessionId, id, controls] {
      controls.close();
      runtime::start_detached(switch_sides(e, m, sessionId, id));
    };
    CustomAlertDialog d;
    d.content = msgboxContent(*e, "info", "Switch Sides", "Please confirm if you want to share your desktop?");
    d.actions = Nodes{dialogButton(*e, "Cancel", closer(controls), {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = closer(controls);
    return d;
  }));
}

namespace {

struct WindowsSessions {
  std::vector<std::string> ids, names;
  std::string selected;
};

}  // namespace

void showWindowsSessionsDialog(DialogEnvironment& env, std::string title, std::string text_value,
                               OverlayDialogManager& manager, std::string sessionId, std::string sessions) {
  auto state = std::make_shared<WindowsSessions>();
  const auto decoded = decode_windows_sessions(sessions);
  if (!decoded) {
    env.debug("Failed to decode sessions: " + sessions);
  } else {
    for (const WindowsSession& session : *decoded) {
      state->ids.push_back(session.sid);
      state->names.push_back(session.name);
    }
  }
  if (state->ids.empty()) return;  // nothing can be selected
  state->selected = state->ids.front();
  manager.dismissAll();
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, title, text_value, sessionId](Controls& controls) {
    DropdownNode choice;
    for (std::size_t i = 0; i < state->ids.size(); ++i) choice.entries.emplace_back(state->names[i], state->ids[i]);
    choice.selected = state->selected;
    choice.on_changed = [state, controls](const std::string& value) {
      state->selected = value;
      controls.setState();
    };
    CustomAlertDialog d;
    d.content = column({msgboxContent(*e, "", title, text_value), choice}, 8);
    d.actions = Nodes{dialogButton(*e, "Connect", [e, state, sessionId, controls] {
      if (bridge::ParlaneImpl* core = e->core()) {
        runtime::start_detached(core->sessionSendSelectedSessionId(SessionId(sessionId), state->selected));
      }
      controls.close(true);
    })};
    return d;  // no Enter or Esc action
  }));
}

namespace {

struct RenameState {
  std::shared_ptr<TextController> name;
  std::string error;
};

}  // namespace

void renameDialog(DialogEnvironment& env, OverlayDialogManager& manager, std::string oldName,
                  std::function<void(std::string)> onSubmit,
                  std::function<std::optional<std::string>(const std::string&)> validator,
                  std::function<void()> onCancel) {
  auto state = std::make_shared<RenameState>();
  state->name = std::make_shared<TextController>(oldName);
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, onSubmit, validator, onCancel](Controls& controls) {
    auto cancel = [controls, onCancel] {
      if (onCancel) onCancel();
      controls.close();
    };
    auto ok = [state, onSubmit, validator, controls] {
      const std::string name = trim_typed_text(state->name->text());
      if (validator) {
        if (auto message = validator(name)) {
          state->error = *message;
          controls.setState();
          return;
        }
      }
      if (onSubmit) onSubmit(name);
      controls.close(true);
    };
    CustomAlertDialog d;
    d.title = row({icon("edit", 20), gap(0, 8), text(e->tr("Rename"))});
    FieldNode field;
    field.controller = state->name;
    field.label = e->tr("Name");
    field.autofocus = true;
    field.error = state->error;
    d.content = field;
    d.actions = Nodes{dialogButton(*e, "Cancel", cancel, "close", true), dialogButton(*e, "OK", ok, "check")};
    d.onSubmit = ok;
    d.onCancel = cancel;
    return d;
  }));
}

}  // namespace velmora::ui::common
