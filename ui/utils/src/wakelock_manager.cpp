#include "velmora/ui/utils/wakelock_manager.hpp"

#include "velmora/ui/runtime/timeout.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"

namespace velmora::ui::utils {

void WakelockManager::apply(bool on) {
  applied_ = on;
  if (deps_.keep_awake) deps_.keep_awake(on);
}

bool WakelockManager::facility_on() {
  applied_ = applied();
  return applied_;
}

void WakelockManager::enable(const std::string& key) {
  if (deps_.uses_display_preference && deps_.uses_display_preference()) {
    holders_.insert(key);
    refreshDisplayPreference();
    return;
  }
  if (deps_.local_bool_option && deps_.local_bool_option("keep-awake-during-outgoing-sessions")) {
    holders_.insert(key);
    if (!facility_on()) apply(true);
  }
}

void WakelockManager::disable(const std::string& key) {
  holders_.erase(key);
  if (holders_.empty() && facility_on()) apply(false);
}

void WakelockManager::refreshDisplayPreference() {
  if (!deps_.uses_display_preference || !deps_.uses_display_preference()) return;
  if (holders_.empty()) return;
  const bool wanted = deps_.global_bool_option && deps_.global_bool_option("allow-display-wakelock");
  if (wanted != facility_on()) apply(wanted);
}

runtime::Task<void> WakelockManager::notifyDisplayPreferenceChanged() {
  refreshDisplayPreference();
  if (deps_.manager == nullptr) co_return;
  runtime::Scheduler& scheduler = deps_.manager->scheduler();
  MultiWindowService& windows = deps_.manager->windows();
  std::vector<runtime::Task<std::optional<runtime::Reply>>> asked;
  for (WindowId id : windows.subWindowIds()) {
    asked.push_back(runtime::with_timeout(scheduler, windows.invokeMethod(id, "allow-display-wakelock", runtime::Value()),
                                          std::chrono::milliseconds(1000)));
  }
  for (auto& answer : asked) (void)co_await answer;
}

}  // namespace velmora::ui::utils
