#pragma once
// The account's dialogs as descriptions over the login dialog's logic: the login dialog (name and password, the
// server's provider entries with the progress of their sign-in), its second step by e-mailed or authenticator
// code, and the logout confirmation. One object per user-interface instance: it keeps the login dialog open once
// and hands every caller that asks while it is open the same result. UI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/account_env.hpp"
#include "velmora/ui/models/user_model.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class AccountDialogs {
 public:
  AccountDialogs(AccountEnv env, UserModel& user, common::DialogEnvironment& dialogs,
                 common::OverlayDialogManager& manager);
  ~AccountDialogs();
  AccountDialogs(const AccountDialogs&) = delete;
  AccountDialogs& operator=(const AccountDialogs&) = delete;

  // True when a login completed, false when the dialog was cancelled, none when it ended otherwise. A call while
  // the dialog is open waits for that dialog's result instead of opening a second one.
  runtime::Task<std::optional<bool>> loginDialog();
  // The second step: true once the code was accepted and the token stored; false or none otherwise.
  runtime::Task<std::optional<bool>> verificationCodeDialog(std::optional<nlohmann::ordered_json> account,
                                                            std::string secret, bool email);
  // Asks before logging out; "OK" closes it and starts the logout without waiting for it.
  void logOutConfirmDialog();

  bool loginDialogOpen() const { return open_; }

 private:
  runtime::Task<void> runLoginDialog();

  AccountEnv env_;
  UserModel& user_;
  common::DialogEnvironment& dialogs_;
  common::OverlayDialogManager& manager_;
  std::weak_ptr<bool> manager_alive_;
  bool open_ = false;
  std::vector<std::shared_ptr<runtime::Completer<std::optional<bool>>>> waiting_;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::models
