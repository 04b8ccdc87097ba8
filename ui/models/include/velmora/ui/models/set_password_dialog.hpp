#pragma once
// The set-password dialog on the window's dialog stack, over SetPasswordForm: the password and its confirmation
// (hidden, limited to the core's length), the tip, the rule chips, Cancel, Remove (only while a password set here is
// in force) and OK (only while something is typed). The typed texts are never logged.

#include <functional>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/set_password_form.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

inline constexpr const char* kSetPasswordTag = "set-password";

// Ends once the dialog is shown; `notEmpty` runs when the core stored a non-empty password, before it closes.
runtime::Task<void> setPasswordDialog(const common::DialogEnvironment& dialogs, common::OverlayDialogManager& manager,
                                      SetPasswordForm::Deps deps, std::function<void()> notEmpty = {});

// The core's side of the form.
SetPasswordForm::Deps set_password_core(bridge::ParlaneImpl& core, std::function<std::string(const std::string&)> tr);

}  // namespace velmora::ui::models
