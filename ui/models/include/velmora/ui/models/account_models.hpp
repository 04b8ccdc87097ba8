#pragma once
// The account models of one window, wired together: the HTTP service on its two roads, the user, device-group and
// address-book models. Made by the window once it is bound to the core; the main window loads their caches,
// refreshes the current user and runs the address book's sync timer.

#include <memory>

#include "velmora/ui/models/ab_model.hpp"
#include "velmora/ui/models/group_model.hpp"
#include "velmora/ui/models/user_model.hpp"

namespace velmora::ui::models {

// The process's one account state, shared by its windows: the core keys a request's answer by its URL for the
// whole process (as the core's reply ports are keyed for the binding), so the guard against two requests to one
// URL must be the process's too.
AccountProcessState& account_process_state();

class AccountModels {
 public:
  // `env` gives the window's translation, log, red notice and event hand-over; its scheduler, core, HTTP service
  // and process state are filled in here.
  AccountModels(runtime::Scheduler& scheduler, bridge::ParlaneImpl& core, AccountEnv env);
  AccountModels(const AccountModels&) = delete;
  AccountModels& operator=(const AccountModels&) = delete;

  UserModel& user() { return *user_; }
  GroupModel& groups() { return *groups_; }
  AbModel& books() { return *books_; }
  // The environment the models were made with (the window's dialogs take it).
  const AccountEnv& env() const { return env_; }

 private:
  utils::CoreHttpClient core_road_;
  utils::QtHttpClient ui_road_;
  utils::HttpService http_;
  AccountEnv env_;
  std::unique_ptr<UserModel> user_;
  std::unique_ptr<GroupModel> groups_;
  std::unique_ptr<AbModel> books_;
};

}  // namespace velmora::ui::models
