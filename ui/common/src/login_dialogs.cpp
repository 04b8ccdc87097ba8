#include "velmora/ui/common/login_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

using bridge::SessionId;

// FFI.login: handed to the core, not waited for. The passwords go to the core only (never to a log line).
void login(DialogEnvironment& env, const std::string& sessionId, const std::string& osUsername,
           const std::string& osPassword, const std::string& password, bool remember) {
  if (bridge::ParlaneImpl* core = env.core()) {
    runtime::start_detached(core->sessionLogin(SessionId(sessionId), osUsername, osPassword, password, remember));
  }
}

void cancel_and_close(DialogEnvironment& env, const DialogControls<bool>& controls) {
  controls.close();
  auto closed = closeConnection(env);
  if (!closed) env.debug("closeConnection failed: " + closed.error());
}

Node checkbox_row(std::string label, bool value, std::function<void(std::optional<bool>)> changed) {
  CheckboxNode box;
  box.label = std::move(label);
  box.value = value;
  box.on_changed = std::move(changed);
  return box;
}

struct ConnectState {
  ConnectDialogFields fields;
  std::string username_error;
  bool remember = false;
  std::unique_ptr<PasswordInput> os_password_input, password_input;
  runtime::Subscription username_listener;
  bool listening = false;
};

}  // namespace

void show_logging_in(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& text) {
  DialogEnvironment* e = &env;
  manager.showLoading(text, [e] {
    auto closed = closeConnection(*e);
    if (!closed) e->debug("closeConnection failed: " + closed.error());
  }, env.isProduct(), env.translate);
}

runtime::Task<void> connectDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager,
                                  ConnectDialogFields fields) {
  auto state = std::make_shared<ConnectState>();
  state->fields = std::move(fields);
  if (state->fields.password) {
    if (bridge::ParlaneImpl* core = env.core()) {
      // Retry of the wrong-password box runs this on its own: the tab and its dialogs may go while the core answers.
      std::weak_ptr<bool> session_alive = manager.aliveToken();
      auto remembered = co_await core->sessionGetRemember(SessionId(sessionId));
      if (session_alive.expired()) co_return;
      state->remember = remembered && remembered->value_or(false);
    }
  }
  const bool ask_os = state->fields.osUsername && state->fields.osPassword;
  if (ask_os) state->os_password_input = std::make_unique<PasswordInput>(state->fields.osPassword, false);
  if (state->fields.password) {
    state->password_input = std::make_unique<PasswordInput>(state->fields.password, !state->fields.osUsername);
  }
  manager.dismissAll();
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>([e, m, state, sessionId, ask_os](DialogControls<bool>& controls) {
    if (state->fields.osUsername && !state->listening) {
      state->listening = true;
      // Any change of the user name clears its error, which goes from the dialog at once.
      std::weak_ptr<ConnectState> weak = state;  // the state owns the listener: no strong reference back
      state->username_listener = state->fields.osUsername->listen([weak, controls] {
        auto s = weak.lock();
        if (!s || s->username_error.empty()) return;
        s->username_error.clear();
        controls.setState();
      });
    }
    auto ok = [e, m, state, sessionId, controls] {
      auto& f = state->fields;
      if (f.osUsername && trim_typed_text(f.osUsername->text()).empty()) {
        state->username_error = e->tr("Empty Username");
        controls.setState();
        return;
      }
      const std::string os_user = f.osUsername ? trim_typed_text(f.osUsername->text()) : std::string();
      // Passwords go as typed: a blank is a valid password character.
      const std::string os_password = f.osPassword ? f.osPassword->text() : std::string();
      const std::string password = f.password ? f.password->text() : std::string();
      if (f.password && password.empty()) return;  // refused without a message
      login(*e, sessionId, os_user, os_password, password, state->remember);
      controls.close(true);
      show_logging_in(*e, *m, "Logging in...");
    };
    auto cancel = [e, controls] { cancel_and_close(*e, controls); };
    auto redraw = [controls] { controls.setState(); };
    CustomAlertDialog d;
    d.title = row({icon("lock", 20), gap(0, 8), text(e->tr("Password Required"))});
    Nodes content;
    if (ask_os) {
      if (state->fields.osAccountDescTip) {
        TextNode tip;
        tip.text = e->tr(*state->fields.osAccountDescTip);
        tip.max_lines = 3;
        content.push_back(tip);
      }
      DialogTextFieldOptions user_options;
      user_options.prefixSymbol = "user";
      content.push_back(DialogTextField(state->fields.osUsername, std::nullopt, e->tr("Username"), user_options));
      if (!state->username_error.empty()) {
        TextNode error;
        error.text = state->username_error;
        error.color = ColorRole::error;
        error.selectable = true;
        content.push_back(error);
      }
      content.push_back(state->os_password_input->node(*e, std::nullopt, redraw));
    }
    if (state->fields.password) {
      TextNode tip;
      tip.text = e->tr("verify_parlane_password_tip");
      tip.max_lines = 3;
      content.push_back(tip);
      content.push_back(state->password_input->node(*e, std::nullopt, redraw));
      content.push_back(checkbox_row(e->tr("Remember password"), state->remember, [state, controls](std::optional<bool> v) {
        if (!v) return;
        state->remember = *v;
        controls.setState();
      }));
    }
    d.content = column(std::move(content), 8);
    d.actions = Nodes{dialogButton(*e, "Cancel", cancel, "close", true), dialogButton(*e, "OK", ok, "check")};
    d.onSubmit = ok;
    d.onCancel = cancel;
    return d;
  }));
}

// The fields are made before the call: g++ 12 destroys a braced temporary in a co_await operand twice.
runtime::Task<void> enterPasswordDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager) {
  ConnectDialogFields fields;
  fields.password = std::make_shared<TextController>();
  co_await connectDialog(env, std::move(sessionId), manager, std::move(fields));
}

runtime::Task<void> enterUserLoginDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager) {
  ConnectDialogFields fields;
  fields.osUsername = std::make_shared<TextController>();
  fields.osPassword = std::make_shared<TextController>();
  fields.osAccountDescTip = "terminal-admin-login-tip";
  co_await connectDialog(env, std::move(sessionId), manager, std::move(fields));
}

runtime::Task<void> enterUserLoginAndPasswordDialog(DialogEnvironment& env, std::string sessionId,
                                                    OverlayDialogManager& manager) {
  ConnectDialogFields fields;
  fields.osUsername = std::make_shared<TextController>();
  fields.osPassword = std::make_shared<TextController>();
  fields.password = std::make_shared<TextController>();
  fields.osAccountDescTip = "terminal-admin-login-tip";
  co_await connectDialog(env, std::move(sessionId), manager, std::move(fields));
}

namespace {

struct TwoFaLoginState {
  std::shared_ptr<TextController> code = std::make_shared<TextController>();
  bool ready = false;
  bool trust = false;
  bool offer_trust = false;
  std::unique_ptr<Dialog2FaField> field;
};

}  // namespace

runtime::Task<void> enter2FaDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager) {
  auto state = std::make_shared<TwoFaLoginState>();
  manager.dismissAll();
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>([e, m, state, sessionId](DialogControls<bool>& controls) {
    if (!state->field) {
      // The field belongs to the state: its callback holds the state weakly, or the two would keep each other (and
      // the typed code) alive after the dialog is gone.
      std::weak_ptr<TwoFaLoginState> weak = state;
      state->field = std::make_unique<Dialog2FaField>(
          *e, state->code,
          [weak, controls] {
            auto s = weak.lock();
            if (!s) return;
            const bool ready = s->field && s->field->isReady();
            if (ready != s->ready) {
              s->ready = ready;
              controls.setState();
            }
          },
          [controls] { controls.setState(); }, std::function<void()>(), e->tr("Verification code"));
    }
    // Asked when the dialog is built.
    if (bridge::ParlaneImpl* core = e->core()) {
      state->offer_trust = core->sessionGetEnableTrustedDevices(SessionId(sessionId)).value_or(false);
    }
    auto submit = [e, m, state, sessionId, controls] {
      if (bridge::ParlaneImpl* core = e->core()) {
        runtime::start_detached(
            core->sessionSend2Fa(SessionId(sessionId), trim_typed_text(state->code->text()), state->trust));
      }
      controls.close(true);
      show_logging_in(*e, *m, "Logging in...");
    };
    auto cancel = [e, controls] { cancel_and_close(*e, controls); };
    CustomAlertDialog d;
    d.title = text(e->tr("enter-2fa-title"));
    Nodes content{state->field->node(std::nullopt)};
    if (state->offer_trust) {
      content.push_back(checkbox_row(e->tr("Trust this device"), state->trust, [state, controls](std::optional<bool> v) {
        if (!v) return;
        state->trust = *v;
        controls.setState();
      }));
    }
    d.content = column(std::move(content), 8);
    d.actions = Nodes{dialogButton(*e, "Cancel", cancel, {}, true),
                      dialogButton(*e, "OK", state->ready ? std::function<void()>(submit) : nullptr)};
    // Enter submits whatever the ready flag says.
    d.onSubmit = submit;
    d.onCancel = cancel;
    return d;
  }));
  co_return;
}

void wrongPasswordDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager,
                         std::string type, std::string title, std::string text_value) {
  manager.dismissAll();
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>(
      [e, m, sessionId, type, title, text_value](DialogControls<bool>& controls) {
        auto cancel = [e, controls] { cancel_and_close(*e, controls); };
        auto retry = [e, m, sessionId] { runtime::start_detached(enterPasswordDialog(*e, sessionId, *m)); };
        CustomAlertDialog d;
        d.content = msgboxContent(*e, type, title, text_value);
        d.actions = Nodes{dialogButton(*e, "Cancel", cancel, {}, true), dialogButton(*e, "Retry", retry)};
        d.onSubmit = retry;
        d.onCancel = cancel;
        return d;
      }));
}

VelmoraLoginPrompt VelmoraLoginPrompt::parse(std::string_view text_value) {
  VelmoraLoginPrompt prompt;
  const auto json = nlohmann::json::parse(text_value, nullptr, false);
  if (!json.is_object()) {
    prompt.mode = "legacy";
    prompt.message = std::string(text_value);
    return prompt;
  }
  // A mode that is no text is no mode this side knows: the legacy prompt, as when it is missing.
  const auto mode = json.find("mode");
  prompt.mode = mode != json.end() && mode->is_string() ? mode->get<std::string>() : std::string("legacy");
  if (json.contains("message") && json["message"].is_string()) prompt.message = json["message"].get<std::string>();
  if (json.contains("device") && json["device"].is_object() && json["device"].contains("nonce") &&
      json["device"]["nonce"].is_string()) {
    prompt.device_json = json["device"].dump();
    prompt.nonce = json["device"]["nonce"].get<std::string>();
  }
  return prompt;
}

std::string VelmoraLoginPrompt::requestedAccount(const std::string& account) const {
  if (account == kDeviceAccount) return account;
  if (mode == "password" || mode == "select") return "@Velmora-v2:" + account;
  return account;
}

std::string VelmoraLoginPrompt::progressMessage(const std::string& account, const std::string& code) {
  if (account == kDeviceAccount) return "请在对方 Windows 上允许此设备。\n核对代码：" + code;
  return "正在验证对方的系统账号…";
}

namespace {

struct SystemLoginState {
  VelmoraLoginPrompt prompt;
  std::shared_ptr<TextController> account = std::make_shared<TextController>();
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  std::unique_ptr<PasswordInput> password_input;
};

void system_login_submit(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& sessionId,
                         const VelmoraLoginPrompt& prompt, const DialogControls<bool>& controls,
                         const std::string& account, const std::string& password) {
  const std::string requested = prompt.requestedAccount(account);
  std::string code;
  if (account == VelmoraLoginPrompt::kDeviceAccount && prompt.device_json) {
    if (bridge::ParlaneImpl* core = env.core()) {
      code = core->mainGetCommonSync("velmora-device-comparison:" + prompt.nonce).value_or("");
    }
  }
  login(env, sessionId, requested, password, "", false);
  controls.close(true);
  show_logging_in(env, manager, VelmoraLoginPrompt::progressMessage(account, code));
}

}  // namespace

runtime::Task<void> enterVelmoraLoginDialog(DialogEnvironment& env, std::string sessionId,
                                            OverlayDialogManager& manager, std::string text_value,
                                            std::string peerId) {
  auto state = std::make_shared<SystemLoginState>();
  state->prompt = VelmoraLoginPrompt::parse(text_value);
  state->password_input = std::make_unique<PasswordInput>(state->password, true);
  manager.dismissAll();
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  auto shown = manager.show<bool>([e, m, state, sessionId, peerId](DialogControls<bool>& controls) {
    auto cancel = [e, controls] { cancel_and_close(*e, controls); };
    auto submit_password = [e, m, state, sessionId, controls] {
      system_login_submit(*e, *m, sessionId, state->prompt, controls, trim_typed_text(state->account->text()),
                          state->password->text());
    };
    CustomAlertDialog d;
    d.title = text("登录对方电脑");
    Nodes content;
    if (!state->prompt.message.empty()) content.push_back(text(state->prompt.message));
    if (state->prompt.mode != "unavailable") {
      DialogTextFieldOptions account_options;
      account_options.prefixSymbol = "user";
      content.push_back(DialogTextField(state->account, std::nullopt, "账户", account_options));
      content.push_back(state->password_input->node(*e, std::nullopt, [controls] { controls.setState(); }));
    }
    // The form brings its own buttons: cancel, sign in, and the device authorisation when the prompt offers it.
    Nodes buttons{dialogButton(*e, "取消", cancel, {}, true)};
    if (state->prompt.device_json) {
      buttons.push_back(dialogButton(*e, "授权此设备", [e, m, state, sessionId, controls] {
        auto device = nlohmann::json::parse(*state->prompt.device_json);
        device["enroll"] = true;
        system_login_submit(*e, *m, sessionId, state->prompt, controls, VelmoraLoginPrompt::kDeviceAccount,
                            device.dump());
      }, {}, true));
    }
    if (state->prompt.mode != "unavailable") buttons.push_back(dialogButton(*e, "登录", submit_password));
    content.push_back(row(std::move(buttons), 12));
    BoxNode form;
    form.role = "velmora-login-form";
    form.child.push_back(column(std::move(content), 10));
    d.content = form;
    d.onCancel = cancel;
    return d;
  });
  (void)co_await std::move(shown);
}

}  // namespace velmora::ui::common
