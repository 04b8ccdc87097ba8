#pragma once
// Who in this window wants the display kept awake, and the switch of the platform's keep-awake facility. The
// product on the desktop follows the global option "allow-display-wakelock" while a session holds it (and every
// window re-reads it when the setting changes); otherwise the local option "keep-awake-during-outgoing-sessions"
// decides when a session asks. One per window; UI thread only.

#include <functional>
#include <set>
#include <string>

#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::utils {

class ParlaneMultiWindowManager;

class WakelockManager {
 public:
  struct Deps {
    // Product mode on the desktop: the display preference applies.
    std::function<bool()> uses_display_preference;
    std::function<bool(const std::string& key)> global_bool_option;  // mainGetBoolOptionSync
    std::function<bool(const std::string& key)> local_bool_option;   // mainGetLocalBoolOptionSync
    // Switches the platform facility.
    std::function<void(bool on)> keep_awake;
    // Whether the facility is on now: false once the platform refused to keep the display awake. None: it is as
    // it was last switched.
    std::function<bool()> keep_awake_on;
    ParlaneMultiWindowManager* manager = nullptr;
  };

  explicit WakelockManager(Deps deps) : deps_(std::move(deps)) {}

  void enable(const std::string& key);
  void disable(const std::string& key);
  void refreshDisplayPreference();
  // Here and in every sub-window (each asked at most 1 s; failures ignored).
  runtime::Task<void> notifyDisplayPreferenceChanged();

  const std::set<std::string>& holders() const { return holders_; }
  // This window has switched the facility on, and the platform did not refuse it.
  bool applied() const { return applied_ && (!deps_.keep_awake_on || deps_.keep_awake_on()); }

 private:
  void apply(bool on);
  // applied(), which a refusal makes false for good: the next wish switches the facility on again.
  bool facility_on();

  Deps deps_;
  std::set<std::string> holders_;
  bool applied_ = false;
};

}  // namespace velmora::ui::utils
