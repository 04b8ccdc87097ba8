/*
 * Gives the channel tests canned answers in place of real login-item, update and network services.
 * Login-item answers come from what script() stored, under a mutex because tests may call from any
 * thread, and an empty answer becomes a kSystem error. The network check calls its completion
 * before start() returns, so callers must be ready for that.
 */
#include "channel_fakes.hpp"

namespace velmora::host {

Result<StartupState, LoginStartupError> StandInLoginStartup::state() {
  std::lock_guard lock(script_mutex_);
  if (!state_answer_) return err(LoginStartupError{LoginStartupError::Code::kSystem, "scripted failure"});
  return *state_answer_;
}

Result<StartupState, LoginStartupError> StandInLoginStartup::set_enabled(bool enabled) {
  std::lock_guard lock(script_mutex_);
  // Recorded before the outcome is known, so failed changes appear in set_calls() too.
  set_calls_.push_back(enabled);
  if (!set_answer_) return err(LoginStartupError{LoginStartupError::Code::kSystem, "scripted failure"});
  return *set_answer_;
}

void StandInLoginStartup::script(std::optional<StartupState> state_answer, std::optional<StartupState> set_answer) {
  std::lock_guard lock(script_mutex_);
  state_answer_ = state_answer;
  // Both answers are replaced together, so passing nullopt for one makes that call fail.
  set_answer_ = set_answer;
}

std::vector<bool> StandInLoginStartup::set_calls() const {
  std::lock_guard lock(script_mutex_);
  return set_calls_;
}

ui::runtime::Value StandInSoftwareUpdate::state() {
  return ui::runtime::Value::map({{"phase", "current"},
                                  {"current", current_build_},
                                  {"target", ""},
                                  {"percent", 0},
                                  {"message", ""}});
}

void StandInNetworkCheck::start(std::function<void(bool)> completion) {
  ++starts_;
  completion(answer_.load());
}

void StandInNetworkCheck::cancel(std::function<void()> completion) { completion(); }

}  // namespace velmora::host
