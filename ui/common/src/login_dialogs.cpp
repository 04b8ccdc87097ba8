#include "velmora/ui/common/login_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "velmora/base/utf8.hpp"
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

namespace {

// Lengths are counted as the text fields count characters: UTF-16 code units.
std::size_t prompt_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = velmora::next_utf8(text, i);
    units += step.ok && step.code_point >= 0x10000 ? 2 : 1;
    i += step.ok ? step.length : 1;
  }
  return units;
}

// The first `limit` UTF-16 units of `text`, never splitting a character.
std::string utf16_prefix(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = velmora::next_utf8(text, i);
    const std::size_t width = step.ok && step.code_point >= 0x10000 ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    i += step.ok ? step.length : 1;
  }
  return std::string(text.substr(0, i));
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool within(const std::optional<std::string>& text, std::size_t low, std::size_t high) {
  if (!text) return false;
  const std::size_t n = prompt_length(*text);
  return n >= low && n <= high;
}

}  // namespace

VelmoraLoginPrompt VelmoraLoginPrompt::parse(std::string_view text_value) {
  VelmoraLoginPrompt prompt;  // the unavailable prompt
  if (text_value == "Velmora system login required" || text_value == "Velmora system login failed") {
    prompt.mode = "legacy";
    prompt.failed = text_value.ends_with("failed");
    return prompt;
  }
  // The length rule comes before the JSON is read, so an oversized text costs nothing to refuse.
  if (!text_value.starts_with(kPrefix) || prompt_length(text_value) > 20000) return prompt;
  const auto json = nlohmann::json::parse(text_value.substr(kPrefix.size()), nullptr, false);
  if (!json.is_object()) return prompt;
  const std::optional<std::string> mode = string_member(json, "mode");
  if (!mode || (*mode != "password" && *mode != "select" && *mode != "unavailable")) return prompt;
  VelmoraLoginPrompt out;
  out.mode = *mode;
  if (out.mode == "select") {
    auto choices = json.find("choices");
    if (choices == json.end() || !choices->is_array() || choices->size() < 2 || choices->size() > 16) return prompt;
    for (const auto& item : *choices) {
      if (!item.is_object()) return prompt;
      auto id = string_member(item, "id");
      auto label = string_member(item, "label");
      if (!within(id, 1, 256) || !within(label, 1, 1024)) return prompt;
      for (const auto& earlier : out.choices) {
        if (earlier.id == *id) return prompt;
      }
      out.choices.push_back({*id, *label});
    }
  }
  if (auto selected = string_member(json, "selected")) {
    for (const auto& choice : out.choices) {
      if (choice.id == *selected) out.selected = *selected;
    }
  }
  auto failed = json.find("failed");
  out.failed = failed != json.end() && failed->is_boolean() && failed->get<bool>();
  out.reason = utf16_prefix(string_member(json, "reason").value_or(std::string()), 600);
  if (out.mode == "password") {
    auto device = json.find("device");
    if (device != json.end() && device->is_object()) {
      auto nonce = string_member(*device, "nonce");
      auto account = string_member(*device, "account");
      auto identity = string_member(*device, "identity");
      if (nonce && prompt_length(*nonce) == 44 && account && !account->empty() && identity &&
          identity->starts_with("S-1-")) {
        nlohmann::ordered_json map;
        map["nonce"] = *nonce;
        map["account"] = *account;
        map["identity"] = *identity;
        out.device_json = map.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out.nonce = *nonce;
      }
    }
  }
  return out;
}

std::string VelmoraLoginPrompt::requestedAccount(const std::string& account) const {
  if (account == kDeviceAccount) return account;
  if (mode == "password" || mode == "select") return kAccountPrefix + account;
  return account;
}

std::string VelmoraLoginPrompt::progressMessage(const std::string& account, const std::string& code) {
  if (account == kDeviceAccount) return "请在对方 Windows 上允许此设备。\n核对代码：" + code;
  return "正在验证对方的系统账号…";
}

std::string VelmoraLoginPrompt::deviceAnswer() const {
  if (!device_json) return {};
  auto device = nlohmann::ordered_json::parse(*device_json, nullptr, false);
  if (!device.is_object()) return {};
  device["enroll"] = true;
  return device.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isVelmoraComparisonCode(std::string_view code) {
  static constexpr std::string_view kSeparator = " \u00b7 ";
  auto hex_group = [](std::string_view group) {
    return group.size() == 4 && group.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
  };
  if (code.size() != 12 + 2 * kSeparator.size()) return false;
  const std::size_t step = 4 + kSeparator.size();
  return hex_group(code.substr(0, 4)) && code.substr(4, kSeparator.size()) == kSeparator &&
         hex_group(code.substr(step, 4)) && code.substr(step + 4, kSeparator.size()) == kSeparator &&
         hex_group(code.substr(2 * step, 4));
}

namespace {

// The form's state: the fields, the chosen account, the error line, whether it was sent, the comparison code.
struct SystemLoginState {
  VelmoraLoginPrompt prompt;
  std::string peer_label;
  std::shared_ptr<TextController> account = std::make_shared<TextController>();
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  std::optional<std::string> selected;
  std::string error;
  bool submitted = false;
  std::string code;
  ~SystemLoginState() { password->setText(std::string()); }
};

std::string explanation(const VelmoraLoginPrompt& prompt) {
  if (prompt.mode == "legacy") return "对方使用旧版登录流程。双方更新后即可自动识别账号；当前版本仍需填写系统账号。";
  if (prompt.mode == "select") return "对方尚未登录桌面，请选择一个已允许接入的账号。";
  if (prompt.mode == "password") {
    return prompt.device_json ? "对方已识别当前桌面账号，可输入系统密码，或使用设备授权连接。"
                              : "对方会自动识别当前桌面账号，输入它的系统登录密码即可。";
  }
  return "无法确定可接入的账号。请确认对方电脑已在“此电脑”中允许当前登录账号接入，然后重新连接。";
}

void system_login_send(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& sessionId,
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

VelmoraLoginSubmission velmoraLoginSubmission(const VelmoraLoginPrompt& prompt, const std::string& typed_account,
                                              const std::optional<std::string>& selected, const std::string& password) {
  VelmoraLoginSubmission out;
  if (prompt.mode == "unavailable") return out;
  const bool legacy = prompt.mode == "legacy";
  const std::string account = legacy ? std::string(trim_typed_text(typed_account)) : selected.value_or(std::string());
  const bool no_choice = prompt.mode == "select" && !selected;
  if (password.empty() || no_choice || (legacy && account.empty())) {
    out.error = no_choice ? "请选择要登录的账号。" : "请填写系统登录信息。";
    return out;
  }
  out.send = true;
  out.account = account;
  return out;
}

runtime::Task<void> enterVelmoraLoginDialog(DialogEnvironment& env, std::string sessionId,
                                            OverlayDialogManager& manager, std::string text_value,
                                            std::string peerId) {
  auto state = std::make_shared<SystemLoginState>();
  state->prompt = VelmoraLoginPrompt::parse(text_value);
  state->peer_label = peerId;
  state->selected = state->prompt.selected;
  if (state->prompt.failed) {
    state->error = state->prompt.reason.empty() ? "系统登录未通过，请核对密码，以及对方允许接入的账号。"
                                                : state->prompt.reason;
  }
  if (state->prompt.device_json) {
    if (bridge::ParlaneImpl* core = env.core()) {
      state->code = core->mainGetCommonSync("velmora-device-comparison:" + state->prompt.nonce).value_or("");
    }
  }
  manager.dismissAll();
  DialogEnvironment* e = &env;
  OverlayDialogManager* m = &manager;
  auto shown = manager.show<bool>([e, m, state, sessionId](DialogControls<bool>& controls) {
    const VelmoraLoginPrompt& prompt = state->prompt;
    auto cancel = [e, state, controls] {
      state->password->setText(std::string());
      cancel_and_close(*e, controls);
    };
    auto submit = [e, m, state, sessionId, controls] {
      if (state->submitted) return;
      const auto decided = velmoraLoginSubmission(state->prompt, state->account->text(), state->selected,
                                                  state->password->text());
      if (!decided.send) {
        if (!decided.error.empty()) {
          state->error = decided.error;
          controls.setState();
        }
        return;
      }
      const std::string password = state->password->text();
      state->password->setText(std::string());
      state->submitted = true;
      system_login_send(*e, *m, sessionId, state->prompt, controls, decided.account, password);
    };
    auto device_submit = [e, m, state, sessionId, controls] {
      if (state->submitted || !state->prompt.device_json || !isVelmoraComparisonCode(state->code)) return;
      state->password->setText(std::string());
      state->submitted = true;
      system_login_send(*e, *m, sessionId, state->prompt, controls, VelmoraLoginPrompt::kDeviceAccount,
                        state->prompt.deviceAnswer());
    };
    CustomAlertDialog d;
    d.title = text("登录对方电脑");
    Nodes content;
    if (!state->peer_label.empty()) {
      TextNode label;
      label.text = state->peer_label;
      label.color = ColorRole::muted;
      content.push_back(label);
    }
    content.push_back(text(explanation(prompt)));
    if (prompt.mode == "select") {
      DropdownNode choose;
      for (const auto& choice : prompt.choices) choose.entries.emplace_back(choice.label, choice.id);
      choose.selected = state->selected.value_or(std::string());
      if (!state->submitted) {
        choose.on_changed = [state, controls](const std::string& value) {
          state->selected = value;
          controls.setState();
        };
      }
      content.push_back(text("选择账号", 12));
      content.push_back(choose);
    }
    if (prompt.mode == "legacy") {
      FieldNode user;
      user.controller = state->account;
      user.label = "对方的系统用户名";
      user.autofocus = true;
      user.plain_entry = true;
      user.enabled = !state->submitted;
      content.push_back(user);
    }
    if (prompt.mode != "unavailable") {
      FieldNode password;
      password.controller = state->password;
      password.label = "系统登录密码";
      password.prefix_symbol = "lock";
      password.obscured = true;
      password.plain_entry = true;
      password.autofocus = prompt.mode == "password";
      password.enabled = !state->submitted;
      content.push_back(password);
      content.push_back(text("密码仅用于本次连接，不会保存。", 12));
    }
    if (!state->error.empty()) {
      TextNode error;
      error.text = state->error;
      error.color = ColorRole::error;
      content.push_back(error);
    }
    if (prompt.device_json) {
      content.push_back(text("没有系统密码时，可使用指定设备授权。首次需在 Windows 本机核对并允许，之后可直接连接。"));
      content.push_back(text(state->code.empty() ? std::string("本机设备身份暂不可用，请重新连接。")
                                                 : "本次授权核对码：" + state->code));
    }
    Nodes buttons{dialogButton(*e, "取消", cancel, {}, true)};
    if (prompt.device_json) {
      const bool usable = !state->submitted && !state->code.empty();
      ButtonNode device;
      device.label = "使用设备授权连接";
      device.outline = true;
      if (usable) device.on_pressed = device_submit;
      buttons.push_back(device);
    }
    if (prompt.mode != "unavailable") {
      buttons.push_back(dialogButton(*e, "登录并连接", state->submitted ? std::function<void()>() : submit));
    }
    content.push_back(row(std::move(buttons), 12));
    BoxNode form;
    form.role = "velmora-login-form";
    form.max_width = 500;
    form.child.push_back(column(std::move(content), 10));
    d.content = form;
    if (prompt.mode != "unavailable") d.onSubmit = submit;
    d.onCancel = cancel;
    return d;
  });
  (void)co_await std::move(shown);
  state->password->setText(std::string());
}

}  // namespace velmora::ui::common
