#pragma once
// How the standard dialog body is framed: the upstream look (the themes' paddings) or the product look (the product
// dialog frame, which narrows and rounds plain message boxes). Pure rules, shared by the Qt view and its tests.

#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::common {

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Insets&, const Insets&) = default;
};

struct DialogFrame {
  bool product = false;
  bool message_style = false;   // the product's plain message box (compact message layout)
  bool waiting = false;         // the waiting-for-picture content
  bool login_form = false;      // the system-login form
  double content_width = 500;   // the width the content is given (max of its constraints; see below)
  double min_content_width = 0;
  double radius = 18;
  double elevation = 15;
  Insets title_padding, content_padding, actions_padding;
  double action_gap = 8;        // between actions
  double title_size = 19;
  int title_weight = 600;
};

// The frame of a description. Product: width = the constraints' maximum (520 when unbounded); a message without
// title whose message is an error and not busy (or the waiting content) is clamped to 336 (360 waiting), radius 18,
// elevation 3; otherwise radius 20, elevation 0.
DialogFrame frame_of(const CustomAlertDialog& dialog, bool product);

}  // namespace velmora::ui::common
