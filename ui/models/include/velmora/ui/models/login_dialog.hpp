#pragma once
// The account login dialog and its second step, without their widgets: the form's fields and messages, the name and
// password login, the answer's handling (the token stored, the second step opened, the dialog closed), the login
// options of the server with their error, and the provider entries' sign-in run by the core (ProviderSignIn). The
// views bind to these fields and call these operations. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/provider_sign_in.hpp"
#include "velmora/ui/models/user_model.hpp"

namespace velmora::ui::models {

// The provider button's name and icon key ("Continue with {GitHub}", assets/auth-github.svg).
struct ProviderBranding {
  std::string displayName;
  std::string iconKey;  // one of the bundled icons, else "default"
  bool operator==(const ProviderBranding&) const = default;
};
ProviderBranding provider_branding(const std::string& name);

class LoginDialog {
 public:
  struct Hooks {
    // Ends the dialog with its result (true: logged in, false: cancelled). Called from the dialog's own work: the
    // view lets the dialog go on a later turn, never inside this call.
    std::function<void(bool)> close;
    // Opens the second step for this answer's user and secret; answers whether it completed.
    std::function<runtime::Task<bool>(std::optional<nlohmann::ordered_json> user, std::string secret, bool email)>
        secondStep;
  };

  LoginDialog(AccountEnv env, UserModel& user, common::DialogEnvironment& dialogs, Hooks hooks);
  ~LoginDialog();

  // Prefilled with the stored user's name.
  std::string username;
  std::string password;
  runtime::Observable<std::optional<std::string>> usernameMsg;
  runtime::Observable<std::optional<std::string>> passwordMsg;
  runtime::Observable<bool> isInProgress{false};
  // Empty, "parlane" while a name and password login runs, or the provider whose sign-in runs.
  runtime::Observable<std::string> curOP;
  runtime::Observable<std::vector<utils::OidcProvider>> loginOptions;
  runtime::Observable<std::optional<utils::RequestException>> loginOptionsError;
  runtime::Observable<bool> loginOptionsLoading{false};
  runtime::Observable<common::SignInShown> providerState;

  void setUsername(std::string text);
  void setPassword(std::string text);
  runtime::Task<void> fetchLoginOptions();
  runtime::Task<void> onLogin();
  // A provider's button: its sign-in through the core; the login answer comes back through onAuthBody.
  void startProvider(const std::string& name);
  void cancelProvider();
  void cancel();
  // The dialog goes: the provider sign-in is cancelled in the core.
  void closed();

  runtime::Task<void> handleLoginResponse(utils::LoginResponse answer, bool storeToken, bool closeDialog);
  runtime::Task<void> onAuthBody(std::string body);

 private:
  void finish(bool result);
  std::string failureText(const utils::LoginFailure& failure) const;

  AccountEnv env_;
  UserModel& user_;
  Hooks hooks_;
  std::unique_ptr<common::ProviderSignIn> signIn_;
  runtime::TaskSet tasks_;
  bool done_ = false;
};

// The second step: an e-mailed or authenticator code.
class SecondStepLogin {
 public:
  SecondStepLogin(AccountEnv env, UserModel& user, std::optional<nlohmann::ordered_json> account, std::string secret,
                  bool email, std::function<void(bool)> close);

  runtime::Observable<std::optional<std::string>> error;
  runtime::Observable<bool> isInProgress{false};
  runtime::Task<void> onVerify(std::string code);

 private:
  AccountEnv env_;
  UserModel& user_;
  std::optional<nlohmann::ordered_json> account_;
  std::string secret_;
  bool email_ = true;
  std::function<void(bool)> close_;
  bool closed_ = false;
};

}  // namespace velmora::ui::models
