#include "velmora/ui/common/locked_actions.hpp"

#include "velmora/ui/common/security_dialogs.hpp"

namespace velmora::ui::common {

bridge::CoreResult<UnlockNeed> locked_action_need(bridge::ParlaneImpl& core) {
  VELMORA_TRY(std::string pin, core.mainGetUnlockPin());
  VELMORA_TRY(std::string pin_disabled, core.mainGetBuildinOption("disable-unlock-pin"));
  if (!pin.empty() && pin_disabled != "Y") return UnlockNeed{UnlockBy::kPin, std::move(pin)};
  return UnlockNeed{UnlockBy::kAdministrator, {}};
}

runtime::Task<void> unlockLockedAction(DialogEnvironment& env, OverlayDialogManager& manager,
                                       std::function<void()> onUnlocked) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return;
  auto need = locked_action_need(*core);
  if (!need) {
    env.debug("Failed to read the unlock PIN: " + need.error().message);
    co_return;
  }
  if (need->by == UnlockBy::kPin) {
    checkUnlockPinDialog(env, manager, need->pin, std::move(onUnlocked));
    co_return;
  }
  auto allowed = co_await core->mainCheckSuperUserPermission();
  if (!allowed) {
    env.debug("Failed to check administrator rights: " + allowed.error().message);
    co_return;
  }
  if (*allowed && onUnlocked) onUnlocked();
}

}  // namespace velmora::ui::common
