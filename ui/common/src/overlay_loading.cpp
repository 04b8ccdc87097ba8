// The busy dialog of a manager (showLoading), in the product look or the upstream one.

#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

std::string OverlayDialogManager::showLoading(const std::string& text_key, std::function<void()> onCancel,
                                              bool product,
                                              const std::function<std::string(const std::string&)>& translate) {
  const std::string tag = std::to_string(tag_count_++);
  const std::string shown = translate ? translate(text_key) : text_key;
  const std::string cancel_label = translate ? translate("Cancel") : std::string("Cancel");
  auto cancel = [this, onCancel = std::move(onCancel)] {
    dismissAll();  // every dialog of the window, not only this one
    if (onCancel) onCancel();
  };
  runtime::start_detached(show<bool>(
      [product, shown, cancel_label, cancel](DialogControls<bool>&) {
        ButtonNode button;
        button.label = cancel_label;
        button.outline = product;
        button.on_pressed = cancel;
        CustomAlertDialog d;
        if (product) {
          MessageNode m;
          m.title = "请稍候";
          m.body = shown;
          m.product = true;
          m.symbol = "info";
          m.busy = true;
          d.content = m;
          d.actions = Nodes{button};
          d.max_width = 420;
        } else {
          TextNode t;
          t.text = shown;
          t.size = 15;
          t.centered = true;
          FlexNode body;
          body.centered = true;
          ProgressNode spinner;
          spinner.circular = true;
          body.children = Nodes{gap(30), spinner, gap(20), t, gap(20), button};
          BoxNode box;
          box.max_width = 240;
          box.child.push_back(body);
          d.content = box;
          d.max_width = 500;
        }
        d.onCancel = cancel;
        return d;
      },
      {.tag = tag}));
  return tag;
}

}  // namespace velmora::ui::common
