#include "velmora/ui/common/security_dialogs.hpp"

#include <QRegularExpression>
#include <QString>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "busy_dialog.hpp"

namespace velmora::ui::common {

namespace {

std::u32string decode(std::string_view text) {
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  std::u32string out;
  for (char32_t c : q.toUcs4()) out.push_back(c);
  return out;
}

std::string encode(const std::u32string& text) {
  return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

constexpr const char* kIpv4 =
    "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|"
    "2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)(\\/([1-9]|[1-2][0-9]|3["
    "0-2])){0,1}$";
constexpr const char* kIpv6 =
    "^(((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*::((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*|((?:[0-9A-"
    "Fa-f]{1,4}))((?::[0-9A-Fa-f]{1,4})){7})(\\/([1-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8])){0,1}$";
// The longest text either pattern can match ("ffff:...:ffff/128"); longer entries are refused before the patterns
// run, so that a pasted megabyte never reaches the backtracking of their nested repetitions.
constexpr std::size_t kLongestIpEntry = 8 * 4 + 7 + 4;

bridge::ParlaneImpl* core_of(DialogEnvironment& env) { return env.core(); }

std::string default_whitelist(DialogEnvironment& env) {
  bridge::ParlaneImpl* core = core_of(env);
  return core != nullptr && core->isCustomClient().value_or(false) ? std::string(",") : std::string();
}

}  // namespace

std::vector<std::string> split_whitelist(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  bool in_separator = false;
  for (char32_t c : decode(text)) {
    const bool separator = is_js_space(c) || c == ',' || c == ';';
    if (separator) {
      if (!in_separator) out.push_back(encode(current));
      current.clear();
      in_separator = true;
    } else {
      current.push_back(c);
      in_separator = false;
    }
  }
  out.push_back(encode(current));
  return out;
}

bool is_valid_id_entry(std::string_view entry) {
  for (char32_t c : decode(entry)) {
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

bool is_valid_ip_entry(std::string_view entry) {
  if (entry.size() > kLongestIpEntry) return false;
  static const QRegularExpression ipv4(QString::fromStdString(ecmascript_to_pcre(kIpv4)));
  static const QRegularExpression ipv6(QString::fromStdString(ecmascript_to_pcre(kIpv6)));
  const QString text = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
  return ipv4.match(text).hasMatch() || ipv6.match(text).hasMatch();
}

std::vector<std::unique_ptr<ValidationRule>> change_id_rules(const DialogEnvironment& env) {
  std::vector<std::unique_ptr<ValidationRule>> rules;
  rules.push_back(std::make_unique<RegexValidationRule>(env.tr("starts with a letter"), "^[a-zA-Z]"));
  rules.push_back(std::make_unique<LengthRangeValidationRule>(env.tr("length %min% to %max%"), 6, 16));
  rules.push_back(std::make_unique<RegexValidationRule>(env.tr("allowed characters"), "^[\\w-]*$"));
  return rules;
}

// ---- change ID ----

namespace {

struct ChangeIdState {
  std::shared_ptr<TextController> editor = std::make_shared<TextController>();
  std::string newId;
  std::string message;
  bool in_progress = false;
  std::vector<std::unique_ptr<ValidationRule>> rules;
  runtime::Subscription subscription;
  bool bound = false;
};

runtime::Task<void> run_change_id(DialogEnvironment* env, std::shared_ptr<ChangeIdState> state, DialogControls<bool> controls,
                         std::string new_id) {
  bridge::ParlaneImpl* core = env->core();
  if (core == nullptr) {
    state->in_progress = false;
    state->message = env->tr("Prompt") + ": " + env->tr("the window is not bound to the core");
    controls.setState();
    co_return;
  }
  // The change is not awaited, but its answer is heard: a change the core refused never ran, and the status it
  // leaves is that of an earlier change (the empty text after a success), which must not read as this one's.
  struct ChangeCall {
    bool answered = false;
    std::string refusal;
  };
  auto call = std::make_shared<ChangeCall>();
  runtime::start_detached([](bridge::ParlaneImpl* c, std::string id, std::shared_ptr<ChangeCall> out) -> runtime::Task<void> {
    auto changed = co_await c->mainChangeId(id);
    if (!changed) out->refusal = changed.error().message.empty() ? std::string("Failed") : changed.error().message;
    out->answered = true;
  }(core, new_id, call));
  const auto deadline = env->scheduler->now() + kChangeIdTimeout;
  std::string status = " ";
  while (true) {
    auto answer = co_await core->mainGetAsyncStatus();
    status = answer ? *answer : answer.error().message;
    if (call->answered && !call->refusal.empty()) {
      status = call->refusal;
      break;
    }
    if (status != " " && call->answered) break;
    if (env->scheduler->now() >= deadline) {
      status = "Timeout";
      break;
    }
    co_await runtime::sleep_for(*env->scheduler, std::chrono::milliseconds(100));
  }
  if (!status.empty()) {
    state->in_progress = false;
    state->message = env->tr("Prompt") + ": " + env->tr(status);
    controls.setState();
    co_return;
  }
  controls.close(true);
}

}  // namespace

void changeIdDialog(DialogEnvironment& env, OverlayDialogManager& manager) {
  auto state = std::make_shared<ChangeIdState>();
  state->rules = change_id_rules(env);
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state](DialogControls<bool>& controls) {
    if (!state->bound) {
      state->bound = true;
      std::weak_ptr<ChangeIdState> weak = state;  // the state owns the listener: no strong reference back
      state->subscription = state->editor->listen([weak, controls] {
        auto s = weak.lock();
        if (!s) return;
        s->newId = trim_typed_text(s->editor->text());
        s->message.clear();
        controls.setState();
      });
    }
    auto submit = [e, state, controls] {
      e->debug("onSubmit");
      const std::string new_id = trim_typed_text(state->editor->text());
      const std::string failed = failed_rule_names(state->rules, new_id);
      if (!failed.empty()) {
        state->message = e->tr("Prompt") + ":  " + failed;
        controls.setState();
        return;
      }
      state->message.clear();
      state->in_progress = true;
      controls.setState();
      runtime::start_detached(run_change_id(e, state, controls, new_id));
    };
    CustomAlertDialog d;
    d.title = text(e->tr("Change ID"));
    FieldNode field;
    field.controller = state->editor;
    field.label = e->tr("Your new ID");
    field.error = state->message.empty() ? std::string() : e->tr(state->message);
    field.suffix_text = std::to_string(utf16_length(state->newId)) + "/16";
    field.max_length = 16;
    field.autofocus = true;
    Nodes chips;
    for (const auto& rule : state->rules) chips.push_back(rule_chip(*rule, state->newId));
    FlexNode chip_wrap;
    chip_wrap.axis = Axis::horizontal;
    chip_wrap.wrap = true;
    chip_wrap.spacing = 4;
    chip_wrap.run_spacing = 8;
    chip_wrap.children = std::move(chips);
    Nodes content{text(e->tr("id_change_tip")), gap(12), field, gap(8), chip_wrap, gap(8)};
    if (state->in_progress) content.push_back(ProgressNode{});
    d.content = column(std::move(content));
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true),
                      dialogButton(*e, "OK", submit)};
    d.onSubmit = submit;
    d.onCancel = [controls] { controls.close(); };
    withhold_while_busy(d, state->in_progress);  // one change at a time
    return d;
  }));
}

// ---- unlock PIN ----

namespace {

struct PinState {
  std::shared_ptr<TextController> pin, confirm;
  std::optional<std::string> pin_error, confirm_error;
  int max_length = 0;
};

}  // namespace

void changeUnlockPinDialog(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& currentPin,
                           std::function<void()> onChanged) {
  auto state = std::make_shared<PinState>();
  state->pin = std::make_shared<TextController>(currentPin);
  state->confirm = std::make_shared<TextController>(currentPin);
  if (bridge::ParlaneImpl* core = env.core()) {
    state->max_length = static_cast<int>(core->mainMaxEncryptLen().value_or(0));
  }
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, onChanged](DialogControls<bool>& controls) {
    auto submit = [e, state, onChanged, controls] {
      state->pin_error.reset();
      state->confirm_error.reset();
      // A PIN is compared and stored as typed: a blank is a valid character of it.
      const std::string pin = state->pin->text();
      if (pin != state->confirm->text()) {
        state->confirm_error = e->tr("The confirmation is not identical.");
        controls.setState();
        return;
      }
      bridge::ParlaneImpl* core = e->core();
      auto answer = core != nullptr ? core->mainSetUnlockPin(pin)
                                    : bridge::CoreResult<std::string>(std::string("the window is not bound to the core"));
      const std::string result = answer ? *answer : answer.error().message;
      if (result.empty()) {
        if (onChanged) onChanged();
        controls.close(true);
        return;
      }
      state->pin_error = e->tr(result);
      controls.setState();
    };
    DialogTextFieldOptions obscured;
    obscured.obscureText = true;
    obscured.maxLength = state->max_length;
    DialogTextFieldOptions confirm_options = obscured;
    confirm_options.autofocus = false;
    CustomAlertDialog d;
    d.title = text(e->tr("Set PIN"));
    d.content = column({DialogTextField(state->pin, state->pin_error, "PIN", obscured),
                        DialogTextField(state->confirm, state->confirm_error, e->tr("Confirmation"), confirm_options),
                        gap(12)});
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true),
                      dialogButton(*e, "OK", submit)};
    d.onSubmit = submit;
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

namespace {

struct CheckPinState {
  std::shared_ptr<TextController> editor = std::make_shared<TextController>();
  std::optional<std::string> error;
  std::unique_ptr<PasswordInput> input;
};

}  // namespace

void checkUnlockPinDialog(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& pin,
                          std::function<void()> onMatched) {
  auto state = std::make_shared<CheckPinState>();
  state->input = std::make_unique<PasswordInput>(state->editor, true, "PIN", "");
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, pin, onMatched](DialogControls<bool>& controls) {
    auto submit = [e, state, pin, onMatched, controls] {
      if (pin == state->editor->text()) {
        if (onMatched) onMatched();
        controls.close(true);
        return;
      }
      state->error = e->tr("Wrong PIN");
      controls.setState();
    };
    CustomAlertDialog d;
    d.content = column({state->input->node(*e, state->error, [controls] { controls.setState(); }), gap(12)});
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true),
                      dialogButton(*e, "OK", submit)};
    d.onSubmit = submit;
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

runtime::Task<bool> productUnlockPinDialog(OverlayDialogManager& manager, std::function<bool(const std::string&)> matches) {
  auto state = std::make_shared<CheckPinState>();
  auto shown = manager.show<bool>([state, matches = std::move(matches)](DialogControls<bool>& controls) {
    auto submit = [state, matches, controls] {
      if (matches && matches(state->editor->text())) {
        controls.close(true);
        return;
      }
      state->error = "设置 PIN 不正确，请重试。";
      controls.setState();
    };
    auto cancel = [controls] { controls.close(false); };
    DialogTextFieldOptions obscured;
    obscured.obscureText = true;
    CustomAlertDialog d;
    d.title = text("验证设置 PIN");
    BoxNode content;
    content.max_width = 520;
    content.child = {column({DialogTextField(state->editor, state->error, "设置 PIN", obscured), gap(12)})};
    d.content = content;
    ButtonNode cancel_button;
    cancel_button.label = "取消";
    cancel_button.text_style = true;
    cancel_button.on_pressed = cancel;
    ButtonNode confirm_button;
    confirm_button.label = "确认修改";
    confirm_button.on_pressed = submit;
    d.actions = Nodes{cancel_button, confirm_button};
    d.onSubmit = submit;
    d.onCancel = cancel;
    return d;
  });
  DialogResult<bool> result = co_await std::move(shown);
  // The typed PIN does not stay in memory behind a closed dialog.
  state->editor->setText("");
  co_return result && result->value_or(false);
}

// ---- whitelists ----

namespace {

struct WhitelistState {
  bool ip = false;
  std::string key;
  std::shared_ptr<TextController> editor;
  std::string error;
  bool in_progress = false;
  bool fixed = false;  // fixed by the build, or not readable: the list is shown and not changed
  std::string default_value;
};

runtime::Task<void> write_whitelist(DialogEnvironment* e, std::shared_ptr<WhitelistState> state, std::string value,
                           std::function<void()> onChanged, DialogControls<bool> controls) {
  if (bridge::ParlaneImpl* core = e->core()) {
    auto stored = co_await core->mainSetOption(state->key, value);
    if (!stored) {
      // The list decides who may connect: a list that was not stored must not look stored. The dialog stays with
      // the core's reason under the editor.
      e->debug("storing " + state->key + " failed: " + stored.error().message);
      state->in_progress = false;
      state->error = stored.error().message;
      controls.setState();
      co_return;
    }
  }
  if (onChanged) onChanged();
  controls.close(true);
}

void whitelist_ok(DialogEnvironment* e, const std::shared_ptr<WhitelistState>& state,
                  const std::function<void()>& onChanged, const DialogControls<bool>& controls) {
  state->error.clear();
  state->in_progress = true;
  controls.setState();
  const std::string text = trim_typed_text(state->editor->text());
  std::string value;
  if (!text.empty()) {
    std::vector<std::string> entries = split_whitelist(text);
    if (!state->ip) std::erase_if(entries, [](const std::string& entry) { return entry.empty(); });
    for (const std::string& entry : entries) {
      const bool valid = state->ip ? is_valid_ip_entry(entry) : is_valid_id_entry(entry);
      if (!valid) {
        state->error = e->tr(state->ip ? "Invalid IP" : "Invalid ID") + " " + entry;
        state->in_progress = false;
        controls.setState();
        return;
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) value += (i ? "," : "") + entries[i];
  }
  if (trim_typed_text(value).empty()) value = state->default_value;
  runtime::start_detached(write_whitelist(e, state, value, onChanged, controls));
}

runtime::Task<void> open_whitelist(DialogEnvironment& env, OverlayDialogManager& manager, bool ip,
                          std::function<void()> onChanged) {
  auto state = std::make_shared<WhitelistState>();
  state->ip = ip;
  state->key = ip ? "whitelist" : "id-whitelist";
  state->default_value = default_whitelist(env);
  std::string stored;
  bool unreadable = false;
  if (bridge::ParlaneImpl* core = env.core()) {
    auto value = co_await core->mainGetOption(state->key);
    if (value) {
      stored = *value;
    } else {
      // A list that could not be read is not an empty one: shown empty, OK would store the one entry typed, or
      // nothing at all, in place of every entry kept, and let in whoever the list kept out. The dialog shows the
      // core's reason and offers only Cancel.
      env.debug("reading " + state->key + " failed: " + value.error().message);
      state->error = value.error().message;
      unreadable = true;
    }
    state->fixed = core->mainIsOptionFixed(state->key).value_or(false);
  }
  state->fixed = state->fixed || unreadable;
  std::string shown;
  if (stored != state->default_value) {
    for (char c : stored) shown.push_back(c == ',' ? '\n' : c);
  }
  state->editor = std::make_shared<TextController>(shown);
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, onChanged](DialogControls<bool>& controls) {
    CustomAlertDialog d;
    d.title = text(e->tr(state->ip ? "IP Whitelisting" : "ID whitelisting"));
    Nodes content{text(e->tr("whitelist_sep"))};
    if (state->ip) {
      content.push_back(gap(8));
      content.push_back(text(e->tr("whitelist_cidr_tip")));
    } else {
      content.push_back(gap(8));
      content.push_back(text(e->tr("id_whitelist_wildcard_tip")));
      content.push_back(gap(8));
      content.push_back(text(e->tr("id_whitelist_caveat_tip")));
    }
    content.push_back(gap(8));
    FieldNode editor;
    editor.controller = state->editor;
    editor.kind = FieldKind::multi_line;
    editor.min_lines = 4;
    editor.max_lines = 10;
    editor.autofocus = true;
    editor.enabled = !state->fixed;
    editor.error = state->error.empty() ? std::string() : e->tr(state->error);
    content.push_back(editor);
    content.push_back(gap(4));
    if (state->in_progress) content.push_back(ProgressNode{});
    d.content = column(std::move(content));
    Nodes actions{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true)};
    if (!state->fixed) {
      actions.push_back(dialogButton(
          *e, "Clear",
          [e, state, onChanged, controls] {
            runtime::start_detached(write_whitelist(e, state, state->default_value, onChanged, controls));
          },
          {}, true));
      actions.push_back(dialogButton(*e, "OK", [e, state, onChanged, controls] {
        whitelist_ok(e, state, onChanged, controls);
      }));
    }
    d.actions = std::move(actions);
    d.onCancel = [controls] { controls.close(); };  // Enter enters a new line
    withhold_while_busy(d, state->in_progress);  // the list is being written
    return d;
  }));
}

}  // namespace

runtime::Task<void> changeIdWhiteList(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged) {
  co_await open_whitelist(env, manager, false, std::move(onChanged));
}

runtime::Task<void> changeWhiteList(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged) {
  co_await open_whitelist(env, manager, true, std::move(onChanged));
}

}  // namespace velmora::ui::common
