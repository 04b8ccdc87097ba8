#pragma once
// The file manager's remove dialog in a session's dialog stack.

#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// True for OK, false for Cancel, none when it could not be shown or closed without a choice. `forAll` holds the
// "Do this for all conflicts" box (shown with showCheckbox).
runtime::Task<std::optional<bool>> showRemoveDialog(common::DialogEnvironment& env,
                                                    common::OverlayDialogManager& manager, std::string title,
                                                    std::string content, bool showCheckbox,
                                                    std::shared_ptr<bool> forAll);

}  // namespace velmora::ui::models
