#pragma once
// The account logged in to the account server, for one window. The login itself lives in two local options of the
// core that every window shares: "access_token" (the bearer token) and "user_info" (the last known user record).
// The model logs in, reads the current user, forgets the login, and after each login and current-user refresh asks
// the address-book and device-group models to pull again. UI thread only.
//
// Interface for the screens (observe the fields; call the tasks from the UI thread):
//   userName, displayName, avatar, isAdmin, networkError, serverError; isLogin();
//   login(request), getLoginResponseFromAuthBody(body), refreshCurrentUser(), reset(resetOther),
//   updateOtherModels(), queryOidcLoginOptions(), logOut(apiServer).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/account_env.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::models {

class UserModel {
 public:
  // The address-book and device-group models, as the user model drives them.
  struct OtherModels {
    std::function<runtime::Task<void>()> pullAddressBooks;  // forced, lists and current book
    std::function<runtime::Task<void>()> pullGroups;        // forced
    std::function<runtime::Task<void>()> resetAddressBooks;
    std::function<runtime::Task<void>()> resetGroups;
  };

  explicit UserModel(AccountEnv env);
  UserModel(const UserModel&) = delete;
  UserModel& operator=(const UserModel&) = delete;

  void setOtherModels(OtherModels others) { others_ = std::move(others); }

  runtime::Observable<std::string> userName;
  runtime::Observable<std::string> displayName;
  runtime::Observable<std::string> avatar;
  runtime::Observable<bool> isAdmin{false};
  runtime::Observable<std::string> networkError;
  runtime::Observable<bool> serverError{false};

  bool isLogin() const { return !userName.get().empty(); }
  std::string displayNameOrUserName() const;
  std::string accountLabelWithHandle() const;

  // The password or code login (the login request's "id", "uuid" and "deviceInfo" are filled in here).
  runtime::Task<velmora::Result<utils::LoginResponse, utils::LoginFailure>> login(utils::LoginRequest request);
  // A login answer (also a provider sign-in's auth body): a completed one with a user takes the user over.
  velmora::Result<utils::LoginResponse, std::string> getLoginResponseFromAuthBody(const nlohmann::ordered_json& body);
  runtime::Task<void> refreshCurrentUser();
  // Forgets the login (both options, waiting for each); with resetOther also empties the other models.
  runtime::Task<void> reset(bool resetOther);
  runtime::Task<void> updateOtherModels();
  std::optional<nlohmann::ordered_json> getLocalUserInfo();
  runtime::Task<velmora::Result<std::vector<utils::OidcProvider>, utils::RequestException>> queryOidcLoginOptions();
  // Tells the server (2 s at most; its answer and failure are only logged) and forgets the login in every case.
  runtime::Task<void> logOut(std::optional<std::string> apiServer = std::nullopt);

 private:
  void takeUser(const nlohmann::ordered_json& user);
  void updateLocalUserInfo();
  std::string accessToken();

  AccountEnv env_;
  OtherModels others_;
  runtime::Subscription nameWatch_;
};

}  // namespace velmora::ui::models
