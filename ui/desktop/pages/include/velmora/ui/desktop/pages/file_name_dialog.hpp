#pragma once
// The file panes' name dialog in the session's dialog stack: a titled field (Create Folder, Rename) whose text is
// submitted by "OK" or Enter and dropped by "Cancel" or Escape. A refused name stays in the dialog with the reason
// under the field until the text changes.

#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::pages {

struct NameDialogRequest {
  std::string tag;
  // The title row: a symbol (tinted in the product blue) and a text, both optional.
  std::string titleSymbol;
  std::string title;
  std::string fieldLabel;
  std::string initialText;
  // Takes the submitted text: the reason to show when it is refused, none to close the dialog.
  std::function<runtime::Task<std::optional<std::string>>(std::string text)> submit;
};

// Completes when the dialog closes (at once when no overlay takes it).
runtime::Task<void> showNameDialog(common::DialogEnvironment& env, common::OverlayDialogManager& manager,
                                   NameDialogRequest request);

}  // namespace velmora::ui::desktop::pages
