#pragma once
// Settings changes that are locked (the settings lock of the settings pages, the product's allowed-account and
// cross-network switches) go ahead only after the user typed the settings-unlock PIN, or, when no PIN can be
// checked, proved to be an administrator.

#include <functional>
#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

enum class UnlockBy { kPin, kAdministrator };

struct UnlockNeed {
  UnlockBy by = UnlockBy::kAdministrator;
  std::string pin;  // the PIN to type, for kPin
};

// A PIN is asked for when one is set and the build did not switch the PIN off ("disable-unlock-pin" is "Y").
bridge::CoreResult<UnlockNeed> locked_action_need(bridge::ParlaneImpl& core);

// Runs `onUnlocked` once the change may go ahead: after the PIN dialog matched, or after the core's administrator
// check answered true. A refused or failed check is logged and runs nothing.
runtime::Task<void> unlockLockedAction(DialogEnvironment& env, OverlayDialogManager& manager,
                                       std::function<void()> onUnlocked);

}  // namespace velmora::ui::common
