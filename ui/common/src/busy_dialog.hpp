// A dialog that waits for its own request: nothing of it may start a second request or close it under the first.
#pragma once

#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::common {

// Disables every button of the actions and unbinds Enter and Esc while `busy`.
inline void withhold_while_busy(CustomAlertDialog& dialog, bool busy) {
  if (!busy) return;
  if (dialog.actions) {
    for (Node& action : *dialog.actions) {
      if (auto* button = std::get_if<ButtonNode>(&action.v)) button->on_pressed = nullptr;
    }
  }
  dialog.onSubmit = nullptr;
  dialog.onCancel = nullptr;
}

}  // namespace velmora::ui::common
