/*
 * Computes the measures of a dialog's frame, such as width, paddings, corner radius and title
 * font, from the dialog's contents. The upstream look returns early with nearly fixed values. The
 * product look first unwraps the content to find a message or a box with a known role, then picks
 * its measures by that kind.
 */
#include "velmora/ui/common/dialog_frame.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::ui::common {

namespace {

// The view inside selection areas and constrained boxes that have a child.
const Node* inner(const Node& node) {
  const Node* n = &node;
  while (const auto* box = std::get_if<BoxNode>(&n->v)) {
    // A box with a role ends the search even if it has a child, because frame_of recognises the
    // waiting view and the login form by that role.
    if (box->child.empty() || !box->role.empty()) break;
    n = &box->child.front();
  }
  return n;
}

}  // namespace

DialogFrame frame_of(const CustomAlertDialog& dialog, bool product) {
  DialogFrame f;
  f.product = product;
  f.min_content_width = dialog.min_width;
  if (!product) {
    // The upstream body: MyTheme's paddings.
    f.content_width = std::isfinite(dialog.max_width) ? dialog.max_width : 500;
    f.radius = 18;
    f.elevation = 15;
    f.title_padding = dialog.titlePadding ? Insets{dialog.titlePadding->left, dialog.titlePadding->top,
                                                   dialog.titlePadding->right, dialog.titlePadding->bottom}
                                          : Insets{24, 24, 24, 0};
    f.content_padding = Insets{24, 24, 24, dialog.actions ? 20.0 : 24.0};
    f.actions_padding = Insets{24, 0, 24, 20};
    f.action_gap = 24;
    f.title_size = 19;
    f.title_weight = 400;
    return f;
  }
  const Node* content = inner(dialog.content);
  const auto* message = std::get_if<MessageNode>(&content->v);
  const auto* box = std::get_if<BoxNode>(&content->v);
  f.waiting = !dialog.title && box != nullptr && box->role == "velmora-waiting-for-image";
  f.login_form = box != nullptr && box->role == "velmora-login-form";
  // An untitled error that is not busy gets the compact message look; a title, or a busy message,
  // brings the normal one.
  f.message_style = f.waiting || (!dialog.title && message != nullptr && message->error && !message->busy);
  const double width = std::isfinite(dialog.max_width) ? dialog.max_width : 520;
  // The limit only narrows: with no finite maximum, an error goes from 520 to 336 and the waiting
  // view to 360, while a dialog limited to 300 keeps 300.
  f.content_width = f.message_style ? std::clamp(width, 0.0, f.waiting ? 360.0 : 336.0) : width;
  f.radius = f.message_style ? 18 : 20;
  f.elevation = f.message_style ? 3 : 0;
  f.title_padding = Insets{28, 28, 28, f.login_form ? 5.0 : 16.0};
  // Without a title nothing else spaces the content from the top edge, so it takes the 28 itself.
  f.content_padding = Insets{28, dialog.title ? 0.0 : 28.0, 28, f.message_style ? 20.0 : 24.0};
  f.actions_padding = Insets{28, 0, 28, 24};
  f.action_gap = 12;
  f.title_size = 19;
  f.title_weight = 600;
  return f;
}

}  // namespace velmora::ui::common
