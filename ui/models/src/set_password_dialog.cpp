#include "velmora/ui/models/set_password_dialog.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/password_strength_indicator.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

using common::CustomAlertDialog;
using common::DialogControls;
using common::Node;
using common::Nodes;

struct SetPasswordState {
  std::unique_ptr<SetPasswordForm> form;
  std::shared_ptr<common::TextController> password = std::make_shared<common::TextController>();
  std::shared_ptr<common::TextController> confirmation = std::make_shared<common::TextController>();
  std::optional<DialogControls<bool>> controls;
  std::vector<runtime::Subscription> subscriptions;
  runtime::TaskSet tasks;
  std::function<void()> notEmpty;
  void redraw() {
    if (controls) controls->setState();
  }
};

runtime::Task<void> submit_and_close(SetPasswordState* s) {
  auto stored = s->form->submit(s->notEmpty);
  const bool ok = co_await stored;
  if (ok && s->controls) {
    s->controls->close(true);
  } else {
    s->redraw();
  }
}

runtime::Task<void> remove_and_close(SetPasswordState* s) {
  auto removed = s->form->remove();
  const bool ok = co_await removed;
  if (ok && s->controls) {
    s->controls->close(true);
  } else {
    s->redraw();
  }
}

std::optional<std::string> shown_error(const std::string& error) {
  if (error.empty()) return std::nullopt;
  return error;
}

CustomAlertDialog body(const common::DialogEnvironment& dialogs, SetPasswordState& state) {
  SetPasswordState* s = &state;
  const SetPasswordForm& form = *state.form;
  Nodes content;
  common::DialogTextFieldOptions secret;
  secret.obscureText = true;
  secret.maxLength = static_cast<int>(form.maxLength());
  content.push_back(
      common::DialogTextField(state.password, shown_error(form.passwordError()), dialogs.tr("Password"), secret));
  // Rated as it will be stored: the trimmed text.
  content.push_back(common::PasswordStrengthIndicator(
      form.typedPassword.get(), [&dialogs](const std::string& key) { return dialogs.tr(key); }));
  secret.autofocus = false;
  content.push_back(common::DialogTextField(state.confirmation, shown_error(form.confirmError()),
                                            dialogs.tr("Confirmation"), secret));
  if (!form.tipText().empty()) content.push_back(common::text("\u24D8 " + form.tipText(), 13));
  Nodes chips;
  for (const auto& rule : form.rules()) chips.push_back(common::rule_chip(*rule, form.typedPassword.get()));
  content.push_back(common::row(std::move(chips), 8));

  auto ok = [s] {
    if (s->form->canSubmit()) s->tasks.add(submit_and_close(s));
  };
  auto cancel = [s] {
    if (s->controls) s->controls->close();
  };
  Nodes actions{common::dialogButton(dialogs, "Cancel", cancel, "close", true)};
  if (form.localPasswordSet()) {
    actions.push_back(common::dialogButton(dialogs, "Remove", [s] { s->tasks.add(remove_and_close(s)); }, "delete"));
  }
  actions.push_back(common::dialogButton(dialogs, "OK", form.canSubmit() ? std::function<void()>(ok) : nullptr,
                                         "check"));
  CustomAlertDialog d;
  d.title = common::text("\U0001F511 " + dialogs.tr("Set Password"));
  d.content = common::column(std::move(content), 12);
  d.max_width = 500;
  d.actions = std::move(actions);
  d.onSubmit = ok;
  d.onCancel = cancel;
  return d;
}

}  // namespace

runtime::Task<void> setPasswordDialog(const common::DialogEnvironment& dialogs, common::OverlayDialogManager& manager,
                                      SetPasswordForm::Deps deps, std::function<void()> notEmpty) {
  auto state = std::make_shared<SetPasswordState>();
  state->form = std::make_unique<SetPasswordForm>(std::move(deps));
  state->notEmpty = std::move(notEmpty);
  auto opened = state->form->open();
  co_await opened;
  SetPasswordState* s = state.get();
  state->subscriptions.push_back(state->password->listen([s] {
    s->form->setPassword(s->password->text());
    s->redraw();
  }));
  state->subscriptions.push_back(state->confirmation->listen([s] {
    s->form->setConfirmation(s->confirmation->text());
    s->redraw();
  }));
  const common::DialogEnvironment* env = &dialogs;
  auto shown = manager.show<bool>([state, env](DialogControls<bool>& controls) {
    state->controls = controls;
    return body(*env, *state);
  }, common::ShowOptions{.tag = kSetPasswordTag});
  // The dialog owns its state until it ends; nobody waits for its result.
  runtime::start_detached([](runtime::Task<common::DialogResult<bool>> ended,
                             std::shared_ptr<SetPasswordState> kept) -> runtime::Task<void> {
    (void)co_await ended;
    kept->controls.reset();
  }(std::move(shown), state));
}

SetPasswordForm::Deps set_password_core(bridge::ParlaneImpl& core, std::function<std::string(const std::string&)> tr) {
  SetPasswordForm::Deps d;
  bridge::ParlaneImpl* c = &core;
  d.getCommon = [c](const std::string& key) -> runtime::Task<std::string> {
    auto asked = c->mainGetCommon(key);
    auto answer = co_await asked;
    co_return answer.value_or(std::string());
  };
  d.maxEncryptLen = [c] { return c->mainMaxEncryptLen().value_or(std::size_t{0}); };
  d.setPermanentPassword = [c](const std::string& password) -> runtime::Task<bool> {
    auto stored = c->mainSetPermanentPasswordWithResult(password);
    auto answer = co_await stored;
    co_return answer.value_or(false);
  };
  d.translate = std::move(tr);
  return d;
}

}  // namespace velmora::ui::models
