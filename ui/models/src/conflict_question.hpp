#pragma once
// Parts shared by the file manager's per-file questions (the overwrite and the remove dialogs).

#include <memory>
#include <optional>
#include <utility>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/msgbox.hpp"

namespace velmora::ui::models::detail {

// "Do this for all conflicts": the box keeps its value in `forAll` (read once the dialog closes) and redraws.
template <class T>
common::CheckboxNode for_all_conflicts_box(common::DialogEnvironment& env, std::shared_ptr<bool> forAll,
                                           common::DialogControls<T> controls) {
  common::CheckboxNode box;
  box.label = env.tr("Do this for all conflicts");
  box.value = *forAll;
  box.on_changed = [forAll, controls](std::optional<bool> value) {
    *forAll = value.value_or(false);
    controls.setState();
  };
  return box;
}

// The question's body, 400 wide.
inline common::BoxNode question_frame(common::Nodes body) {
  common::BoxNode frame;
  frame.width = 400;
  frame.child.push_back(common::column(std::move(body), 4));
  return frame;
}

}  // namespace velmora::ui::models::detail
