#include "velmora/ui/models/login_dialog.hpp"

#include <algorithm>
#include <array>

#include "velmora/base/text_case.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/rvks/account_records.hpp"

namespace velmora::ui::models {

namespace {

using nlohmann::ordered_json;

constexpr const char* kBadResponse = "Failed, bad response from server";

std::string stored_user(const std::optional<ordered_json>& user) {
  if (!user) return "{}";
  auto record = common::rvks::UserPayload::fromJson(*user);
  return record ? record->toJson().dump() : std::string("{}");
}

std::string name_of(const std::optional<ordered_json>& user) {
  if (!user || !user->is_object()) return std::string();
  auto name = user->find("name");
  return name != user->end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

ProviderBranding provider_branding(const std::string& name) {
  const std::string lower = velmora::ascii_lower(name);
  ProviderBranding branding;
  if (lower == "azure") {
    branding = {"Microsoft", "microsoft"};
  } else if (lower == "github") {
    branding = {"GitHub", "github"};
  } else if (lower == "gitlab") {
    branding = {"GitLab", "gitlab"};
  } else {
    branding.displayName = name;
    if (!branding.displayName.empty()) branding.displayName[0] = velmora::ascii_upper(branding.displayName[0]);
    branding.iconKey = lower;
  }
  static constexpr std::array<const char*, 9> kBundled = {"github", "gitlab", "google",  "apple",    "okta",
                                                           "facebook", "azure", "auth0", "microsoft"};
  if (std::find(kBundled.begin(), kBundled.end(), branding.iconKey) == kBundled.end()) branding.iconKey = "default";
  return branding;
}

LoginDialog::LoginDialog(AccountEnv env, UserModel& user, common::DialogEnvironment& dialogs, Hooks hooks)
    : env_(std::move(env)), user_(user), hooks_(std::move(hooks)) {
  if (auto info = user_.getLocalUserInfo()) {
    auto name = info->find("name");
    if (name != info->end() && name->is_string()) username = name->get<std::string>();
  }
  common::SignInHooks sign_in;
  sign_in.show = [this](const common::SignInShown& shown) { providerState.set(shown); };
  sign_in.signedIn = [this](const std::string& body) { tasks_.add(onAuthBody(body)); };
  signIn_ = std::make_unique<common::ProviderSignIn>(dialogs, std::move(sign_in));
  tasks_.add(fetchLoginOptions());
}

LoginDialog::~LoginDialog() { closed(); }

void LoginDialog::setUsername(std::string text) {
  username = std::move(text);
  if (usernameMsg.get()) usernameMsg.set(std::nullopt);
}

void LoginDialog::setPassword(std::string text) {
  password = std::move(text);
  if (passwordMsg.get()) passwordMsg.set(std::nullopt);
}

void LoginDialog::finish(bool result) {
  if (done_) return;
  done_ = true;
  closed();
  if (hooks_.close) hooks_.close(result);
}

void LoginDialog::closed() {
  if (signIn_) signIn_->close();
}

std::string LoginDialog::failureText(const utils::LoginFailure& failure) const {
  if (failure.refused) return env_.tr(failure.refused->error);
  return "Unknown Error: " + failure.decodeError;
}

runtime::Task<void> LoginDialog::fetchLoginOptions() {
  loginOptionsLoading.set(true);
  auto options = co_await user_.queryOidcLoginOptions();
  if (options) {
    loginOptions.set(std::move(*options));
    loginOptionsError.set(std::nullopt);
  } else {
    env_.debug("queryOidcLoginOptions failed: " + options.error().text());
    loginOptionsError.set(options.error());
  }
  loginOptionsLoading.set(false);
}

runtime::Task<void> LoginDialog::onLogin() {
  if (!curOP.get().empty() || isInProgress.get()) co_return;
  if (username.empty()) {
    usernameMsg.set(env_.tr("Username missed"));
    co_return;
  }
  if (password.empty()) {
    passwordMsg.set(env_.tr("Password missed"));
    co_return;
  }
  curOP.set(common::kOwnAccountProvider.data());
  isInProgress.set(true);
  utils::LoginRequest request;
  request.username = username;
  request.password = password;
  auto answer = co_await user_.login(std::move(request));
  if (answer) {
    co_await handleLoginResponse(std::move(*answer), true, true);
  } else {
    passwordMsg.set(failureText(answer.error()));
  }
  curOP.set(std::string());
  isInProgress.set(false);
}

runtime::Task<void> LoginDialog::handleLoginResponse(utils::LoginResponse answer, bool storeToken, bool closeDialog) {
  const std::string type = answer.type.value_or(std::string());
  if (type == "access_token") {
    if (!answer.access_token) co_return;
    if (storeToken) {
      (void)co_await env_.core->mainSetLocalOption("access_token", *answer.access_token);
      (void)co_await env_.core->mainSetLocalOption("user_info", stored_user(answer.user));
    }
    if (closeDialog) finish(true);
    co_return;
  }
  if (type == "email_check") {
    const std::string tfa = answer.tfa_type.value_or("email_check");
    if (tfa != "email_check" && tfa != "tfa_check") {
      passwordMsg.set(std::string("Failed, bad tfa type from server"));
      co_return;
    }
    isInProgress.set(false);
    if (!hooks_.secondStep) co_return;
    const bool completed =
        co_await hooks_.secondStep(answer.user, answer.secret.value_or(std::string()), tfa == "email_check");
    if (completed && closeDialog) finish(true);
    co_return;
  }
  passwordMsg.set(std::string(kBadResponse));
}

runtime::Task<void> LoginDialog::onAuthBody(std::string body) {
  const ordered_json decoded = ordered_json::parse(body, nullptr, false);
  auto answer = user_.getLoginResponseFromAuthBody(decoded);
  if (!answer) {
    // The body holds the token: its length only, and the dialog stays open to say so.
    env_.debug("Failed to decode the provider's login answer (" + std::to_string(body.size()) + " bytes)");
    passwordMsg.set(std::string(kBadResponse));
    co_return;
  }
  // The stand-in core's sign-in keeps the token nowhere: it is stored here as a password login's is. A second step,
  // when the answer asks for one, still opens after the dialog closed.
  finish(true);
  co_await handleLoginResponse(std::move(*answer), true, false);
}

void LoginDialog::startProvider(const std::string& name) {
  if (isInProgress.get() || curOP.get() == common::kOwnAccountProvider) return;
  curOP.set(name);
  passwordMsg.set(std::nullopt);
  signIn_->start(name);
}

void LoginDialog::cancelProvider() {
  signIn_->cancel();
  curOP.set(std::string());
}

void LoginDialog::cancel() {
  isInProgress.set(false);
  finish(false);
}

SecondStepLogin::SecondStepLogin(AccountEnv env, UserModel& user, std::optional<ordered_json> account,
                                 std::string secret, bool email, std::function<void(bool)> close)
    : env_(std::move(env)),
      user_(user),
      account_(std::move(account)),
      secret_(std::move(secret)),
      email_(email),
      close_(std::move(close)) {}

runtime::Task<void> SecondStepLogin::onVerify(std::string code) {
  isInProgress.set(true);
  utils::LoginRequest request;
  const std::string name = name_of(account_);
  if (account_) request.username = name;
  request.type = "email_code";
  request.verificationCode = code;
  if (!email_) request.tfaCode = code;
  request.secret = secret_;
  auto answer = co_await user_.login(std::move(request));
  if (!answer) {
    if (answer.error().refused) {
      error.set(env_.tr(answer.error().refused->error));
    } else {
      error.set("Unknown Error: " + answer.error().decodeError);
    }
  } else if (answer->type == "access_token") {
    if (answer->access_token) {
      (void)co_await env_.core->mainSetLocalOption("access_token", *answer->access_token);
      closed_ = true;
      if (close_) close_(true);
      co_return;
    }
  } else {
    error.set(std::string(kBadResponse));
  }
  if (!closed_) isInProgress.set(false);
}

}  // namespace velmora::ui::models
