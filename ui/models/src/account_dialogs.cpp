#include "velmora/ui/models/account_dialogs.hpp"

#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/models/login_dialog.hpp"

namespace velmora::ui::models {

namespace {

constexpr const char* kLoginTag = "account-login";
constexpr const char* kSecondStepTag = "account-verification-code";
constexpr const char* kLogOutTag = "account-logout";

using common::ButtonNode;
using common::ColorRole;
using common::CustomAlertDialog;
using common::DialogControls;
using common::Node;
using common::Nodes;
using common::TextController;
using common::TextNode;

Node thin_progress() {
  common::ProgressNode bar;
  bar.height = 2;
  return bar;
}

Node small_text(std::string value, double size, bool centered, std::optional<common::NodeColor> color = {}) {
  TextNode t;
  t.text = std::move(value);
  t.size = size;
  t.centered = centered;
  t.selectable = true;
  t.color = std::move(color);
  return t;
}

// The dialog's own work ends it; the manager lets it go on a later turn so that no handler runs on a gone dialog.
template <class T>
void close_later(runtime::Scheduler& scheduler, const std::shared_ptr<std::optional<DialogControls<T>>>& controls,
                 std::optional<T> result) {
  scheduler.post([controls, result] {
    if (*controls) (*controls)->close(result);
  });
}

struct LoginState {
  std::unique_ptr<LoginDialog> model;
  std::shared_ptr<TextController> user = std::make_shared<TextController>();
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  std::unique_ptr<common::PasswordInput> passwordInput;
  std::shared_ptr<std::optional<DialogControls<bool>>> controls =
      std::make_shared<std::optional<DialogControls<bool>>>();
  std::vector<runtime::Subscription> subscriptions;
  runtime::TaskSet tasks;
};

struct SecondStepState {
  std::unique_ptr<SecondStepLogin> model;
  std::shared_ptr<TextController> code = std::make_shared<TextController>();
  std::shared_ptr<TextController> email = std::make_shared<TextController>();
  std::unique_ptr<common::Dialog2FaField> tfa;
  std::unique_ptr<common::DialogEmailCodeField> emailCode;
  std::shared_ptr<std::optional<DialogControls<bool>>> controls =
      std::make_shared<std::optional<DialogControls<bool>>>();
  std::vector<runtime::Subscription> subscriptions;
  runtime::TaskSet tasks;
  bool isEmail = true;
  bool ready() const { return isEmail ? emailCode->isReady() : tfa->isReady(); }
};

void redraw(const std::shared_ptr<std::optional<DialogControls<bool>>>& controls) {
  if (*controls) (*controls)->setState();
}

// One provider's entry: its button and, while its sign-in runs, the core's progress and the page to copy.
Node provider_entry(const common::DialogEnvironment& dialogs, LoginState& state, const utils::OidcProvider& provider) {
  LoginDialog& model = *state.model;
  const ProviderBranding brand = provider_branding(provider.name);
  ButtonNode button;
  button.label = dialogs.tr("Continue with {" + brand.displayName + "}");
  button.symbol = "auth-" + brand.iconKey;
  button.outline = true;
  if (model.curOP.get() != common::kOwnAccountProvider) {
    const std::string name = provider.name;
    button.on_pressed = [&model, name] { model.startProvider(name); };
  }
  Nodes entry{button};
  if (model.curOP.get() == provider.name) {
    const common::SignInShown& shown = model.providerState.get();
    if (!shown.state.empty()) entry.push_back(small_text(dialogs.tr(shown.state), 12, false));
    if (!shown.failure.empty()) entry.push_back(small_text(shown.failure, 12, false, ColorRole::error));
    if (!shown.url.empty()) {
      entry.push_back(common::gap(8));
      entry.push_back(
          small_text(dialogs.tr("Browser didn't open? Use the url below to sign in."), 12, true, ColorRole::muted));
      TextNode link;
      link.text = shown.url;
      link.size = 12;
      link.underline = true;
      link.max_lines = 1;
      link.color = ColorRole::primary;
      if (dialogs.setClipboardText) {
        link.tooltip = dialogs.tr("Copy to clipboard");
        const std::string url = shown.url;
        const common::DialogEnvironment* env = &dialogs;
        link.on_tap = [env, url] {
          env->setClipboardText(url);
          common::showToast(env->toasts, env->tr("Copied"));
        };
      }
      common::BoxNode box;
      box.child.push_back(link);
      box.border = ColorRole::muted;
      box.radius = 4;
      box.height = 28;
      box.pad_left = box.pad_right = 8;
      entry.push_back(box);
    }
  }
  return common::column(std::move(entry), 4);
}

Node sign_in_section(const common::DialogEnvironment& dialogs, LoginState& state) {
  LoginDialog& model = *state.model;
  const bool loading = model.loginOptionsLoading.get();
  if (const auto& error = model.loginOptionsError.get()) {
    Nodes nodes;
    if (loading) nodes.push_back(thin_progress());
    ButtonNode retry;
    retry.label = dialogs.tr("Retry");
    if (!loading) {
      LoginState* s = &state;
      retry.on_pressed = [s] { s->tasks.add(s->model->fetchLoginOptions()); };
    }
    nodes.push_back(retry);
    if (!loading) nodes.push_back(small_text(error->text(), 11, true, ColorRole::red));
    return common::column(std::move(nodes), 8);
  }
  const auto& options = model.loginOptions.get();
  if (options.empty()) return common::GapNode{};
  Nodes list;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) {
      common::BoxNode divider;
      divider.height = 1;
      divider.fill = ColorRole::muted;
      list.push_back(divider);
    }
    list.push_back(provider_entry(dialogs, state, options[i]));
  }
  common::BoxNode column;
  column.width = 200;
  column.child.push_back(common::column(std::move(list), 8));
  return common::column({small_text(dialogs.tr("or"), 16, true), column}, 12);
}

CustomAlertDialog login_body(const common::DialogEnvironment& dialogs, LoginState& state) {
  LoginDialog& model = *state.model;
  LoginState* s = &state;
  const bool idle = model.curOP.get().empty() && !model.isInProgress.get();
  auto login = [s] { s->tasks.add(s->model->onLogin()); };
  auto cancel = [s] { s->model->cancel(); };

  ButtonNode close;
  close.symbol = "close";
  close.text_style = true;
  close.tooltip = dialogs.tr("Close");
  close.on_pressed = cancel;
  TextNode title;
  title.text = dialogs.tr("Login");
  title.fill = true;

  common::DialogTextFieldOptions userOptions;
  userOptions.prefixSymbol = "account";
  userOptions.plainEntry = true;
  Nodes form{common::DialogTextField(state.user, model.usernameMsg.get(), dialogs.tr("Username"), userOptions),
             state.passwordInput->node(dialogs, model.passwordMsg.get(), [s] { redraw(s->controls); })};
  if (model.isInProgress.get()) form.push_back(thin_progress());
  ButtonNode loginButton;
  loginButton.label = dialogs.tr("Login");
  if (idle) loginButton.on_pressed = login;
  common::BoxNode buttonBox;
  buttonBox.width = 200;
  buttonBox.height = 38;
  buttonBox.child.push_back(loginButton);
  form.push_back(buttonBox);
  form.push_back(sign_in_section(dialogs, state));

  common::BoxNode indented;
  indented.pad_left = 24;
  indented.child.push_back(common::column(std::move(form), 12));

  CustomAlertDialog d;
  d.title = common::row({title, close});
  d.content = indented;
  d.min_width = 400;
  d.onSubmit = login;
  d.onCancel = cancel;
  return d;
}

CustomAlertDialog second_step_body(const common::DialogEnvironment& dialogs, SecondStepState& state,
                                   const std::optional<std::string>& knownEmail) {
  SecondStepState* s = &state;
  const auto& error = state.model->error.get();
  Nodes content;
  if (state.isEmail) {
    if (knownEmail) {
      common::DialogTextFieldOptions options;
      options.prefixSymbol = "email";
      options.autofocus = false;
      Node field = common::DialogTextField(state.email, std::nullopt, dialogs.tr("Email"), options);
      if (auto* f = std::get_if<common::FieldNode>(&field.v)) f->enabled = false;
      content.push_back(std::move(field));
    }
    content.push_back(state.emailCode->node(error));
  } else {
    content.push_back(state.tfa->node(error));
  }
  if (state.model->isInProgress.get()) content.push_back(thin_progress());
  auto verify = [s] {
    if (s->ready() && !s->model->isInProgress.get()) s->tasks.add(s->model->onVerify(s->code->text()));
  };
  auto cancel = [s] {
    if (*s->controls) (*s->controls)->close();
  };
  CustomAlertDialog d;
  d.title = common::text(dialogs.tr("Verification code"));
  d.content = common::column(std::move(content), 12);
  d.max_width = 300;
  d.actions = Nodes{common::dialogButton(dialogs, "Cancel", cancel, {}, true),
                    common::dialogButton(dialogs, "Verify", state.ready() ? std::function<void()>(verify) : nullptr)};
  d.onSubmit = verify;
  d.onCancel = cancel;
  return d;
}

runtime::Task<bool> second_step_completed(AccountDialogs* dialogs, std::optional<nlohmann::ordered_json> account,
                                          std::string secret, bool email) {
  auto shown = dialogs->verificationCodeDialog(std::move(account), std::move(secret), email);
  const std::optional<bool> result = co_await std::move(shown);
  co_return result.value_or(false);
}

}  // namespace

AccountDialogs::AccountDialogs(AccountEnv env, UserModel& user, common::DialogEnvironment& dialogs,
                               common::OverlayDialogManager& manager)
    : env_(std::move(env)), user_(user), dialogs_(dialogs), manager_(manager), manager_alive_(manager.aliveToken()) {}

// The dialogs' handlers reach this object and the user model: none of them may stay on the window after it. When
// the window's dialogs went first (the window closing), they took these dialogs with them.
AccountDialogs::~AccountDialogs() {
  if (!manager_alive_.expired()) {
    for (const char* tag : {kLogOutTag, kSecondStepTag, kLoginTag}) manager_.dismissByTag(tag);
  }
  tasks_.cancel_all();
}

runtime::Task<std::optional<bool>> AccountDialogs::loginDialog() {
  auto waiter = std::make_shared<runtime::Completer<std::optional<bool>>>(*env_.scheduler);
  waiting_.push_back(waiter);
  if (!open_) {
    open_ = true;
    tasks_.add(runLoginDialog());
  }
  auto result = waiter->task();
  co_return co_await std::move(result);
}

runtime::Task<void> AccountDialogs::runLoginDialog() {
  auto state = std::make_shared<LoginState>();
  LoginDialog::Hooks hooks;
  runtime::Scheduler* scheduler = env_.scheduler;
  hooks.close = [scheduler, controls = state->controls](bool result) {
    close_later<bool>(*scheduler, controls, result);
  };
  hooks.secondStep = [this](std::optional<nlohmann::ordered_json> account, std::string secret, bool email) {
    return second_step_completed(this, std::move(account), std::move(secret), email);
  };
  state->model = std::make_unique<LoginDialog>(env_, user_, dialogs_, std::move(hooks));
  state->user->setText(state->model->username);
  state->passwordInput = std::make_unique<common::PasswordInput>(state->password, false);
  LoginState* s = state.get();
  state->subscriptions.push_back(state->user->listen([s] { s->model->setUsername(s->user->text()); }));
  state->subscriptions.push_back(state->password->listen([s] { s->model->setPassword(s->password->text()); }));
  auto redrawn = [controls = state->controls](const auto&) { redraw(controls); };
  state->subscriptions.push_back(state->model->usernameMsg.listen(redrawn));
  state->subscriptions.push_back(state->model->passwordMsg.listen(redrawn));
  state->subscriptions.push_back(state->model->isInProgress.listen(redrawn));
  state->subscriptions.push_back(state->model->curOP.listen(redrawn));
  state->subscriptions.push_back(state->model->loginOptions.listen(redrawn));
  state->subscriptions.push_back(state->model->loginOptionsError.listen(redrawn));
  state->subscriptions.push_back(state->model->loginOptionsLoading.listen(redrawn));
  state->subscriptions.push_back(state->model->providerState.listen(redrawn));

  common::DialogEnvironment* dialogs = &dialogs_;
  auto shown = manager_.show<bool>([state, dialogs](DialogControls<bool>& controls) {
    *state->controls = controls;
    return login_body(*dialogs, *state);
  }, common::ShowOptions{.tag = kLoginTag});
  const common::DialogResult<bool> ended = co_await std::move(shown);
  // However the dialog went, a sign-in the core still runs for it is cancelled.
  state->controls->reset();
  state->model->closed();
  std::optional<bool> result;
  if (ended) {
    result = *ended;
  } else {
    env_.debug(ended.error());
  }
  if (result) {
    auto updated = user_.updateOtherModels();
    co_await std::move(updated);
  }
  open_ = false;
  for (const auto& waiter : std::exchange(waiting_, {})) waiter->complete(result);
}

runtime::Task<std::optional<bool>> AccountDialogs::verificationCodeDialog(
    std::optional<nlohmann::ordered_json> account, std::string secret, bool email) {
  auto state = std::make_shared<SecondStepState>();
  state->isEmail = email;
  std::optional<std::string> knownEmail;
  if (account) {
    auto found = account->find("email");
    if (found != account->end() && found->is_string() && !found->get<std::string>().empty()) {
      knownEmail = found->get<std::string>();
      state->email->setText(*knownEmail);
    }
  }
  runtime::Scheduler* scheduler = env_.scheduler;
  state->model = std::make_unique<SecondStepLogin>(
      env_, user_, std::move(account), std::move(secret), email,
      [scheduler, controls = state->controls](bool result) { close_later<bool>(*scheduler, controls, result); });
  SecondStepState* s = state.get();
  auto changed = [s] {
    if (s->model->error.get()) s->model->error.set(std::nullopt);
  };
  auto ready = [s] {
    if (!s->model->isInProgress.get()) s->tasks.add(s->model->onVerify(s->code->text()));
  };
  auto redrawn = [controls = state->controls] { redraw(controls); };
  if (email) {
    state->emailCode = std::make_unique<common::DialogEmailCodeField>(dialogs_, state->code, changed, ready, redrawn);
  } else {
    state->tfa = std::make_unique<common::Dialog2FaField>(dialogs_, state->code, changed, redrawn, ready);
  }
  state->subscriptions.push_back(state->model->error.listen([redrawn](const auto&) { redrawn(); }));
  state->subscriptions.push_back(state->model->isInProgress.listen([redrawn](const auto&) { redrawn(); }));

  common::DialogEnvironment* dialogs = &dialogs_;
  auto shown = manager_.show<bool>([state, dialogs, knownEmail](DialogControls<bool>& controls) {
    *state->controls = controls;
    return second_step_body(*dialogs, *state, knownEmail);
  }, common::ShowOptions{.tag = kSecondStepTag});
  const common::DialogResult<bool> ended = co_await std::move(shown);
  state->controls->reset();
  if (!ended) {
    env_.debug(ended.error());
    co_return std::nullopt;
  }
  co_return *ended;
}

void AccountDialogs::logOutConfirmDialog() {
  const common::DialogEnvironment* dialogs = &dialogs_;
  UserModel* user = &user_;
  runtime::TaskSet* tasks = &tasks_;
  auto shown = manager_.show<bool>([dialogs, user, tasks](DialogControls<bool>& controls) {
    auto ok = [controls, user, tasks] {
      controls.close(true);
      tasks->add(user->logOut());
    };
    auto cancel = [controls] { controls.close(); };
    CustomAlertDialog d;
    d.content = small_text(dialogs->tr("logout_tip"), 15, false);
    d.max_width = 500;
    d.actions = Nodes{common::dialogButton(*dialogs, "Cancel", cancel, {}, true),
                      common::dialogButton(*dialogs, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = cancel;
    return d;
  }, common::ShowOptions{.tag = kLogOutTag});
  tasks_.add(runtime::discard_value(std::move(shown)));
}

}  // namespace velmora::ui::models
