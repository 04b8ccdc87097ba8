#include "velmora/ui/models/account_models.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::models {

AccountProcessState& account_process_state() {
  static AccountProcessState state;
  return state;
}

namespace {

AccountEnv filled(AccountEnv env, runtime::Scheduler& scheduler, bridge::ParlaneImpl& core, utils::HttpService& http) {
  env.scheduler = &scheduler;
  env.core = &core;
  env.http = &http;
  env.process = &account_process_state();
  return env;
}

}  // namespace

AccountModels::AccountModels(runtime::Scheduler& scheduler, bridge::ParlaneImpl& core, AccountEnv env)
    : core_road_(scheduler, core, account_process_state().coreRequests, env.log),
      ui_road_(scheduler),
      http_(core_road_, ui_road_, utils::core_road_choice(core)) {
  env_ = filled(std::move(env), scheduler, core, http_);
  const AccountEnv& ready = env_;
  user_ = std::make_unique<UserModel>(ready);
  groups_ = std::make_unique<GroupModel>(ready, *user_);
  books_ = std::make_unique<AbModel>(ready, *user_, groups_.get());
  user_->setOtherModels(UserModel::OtherModels{
      [this] { return books_->pullAb(ForcePullAb::listAndCurrent); },
      [this] { return groups_->pull(true); },
      [this] { return books_->reset(); },
      [this] { return groups_->reset(); },
  });
}

}  // namespace velmora::ui::models
