#pragma once
// The product's layout of a message (icon, title, body) in its two densities, and the fixed content of the dialog
// a session shows while it waits for the first remote picture. Pure rules and descriptions: the Qt renderer draws
// them, tests read them without a display.

#include <string>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/theme_data.hpp"

namespace velmora::ui::common {

struct VelmoraMessageLook {
  bool compact = false;
  int square = 40;          // the tinted square around the icon (or spinner)
  int icon_size = 21;
  std::string symbol;       // empty while the spinner is shown
  bool spinner = false;     // 19 by 19, stroke 2
  std::string title;        // "提示" for an empty title
  int title_size = 18;
  double body_line_height = 1.65;
  bool error_accent = false;
};

// Compact: the given icon at 18 in a 32 square, title 17, body line height 1.6. Regular: a spinner while busy
// (unless motion is reduced), else "checkCircle" for a success or the given icon, at 21 in a 40 square, title 18,
// body line height 1.65.
VelmoraMessageLook velmoraMessageLook(const MessageNode& message, bool compact, bool reduceMotion);

// The compact density: a dialog without title whose content is the waiting content, or an error message that is
// not busy.
bool velmoraMessageCompact(const CustomAlertDialog& dialog);

// The confirmation green of the waiting content by brightness (ColorRole::confirmed).
Argb velmoraWaitingGreen(Brightness brightness);
// The waiting-for-image content (its box carries the role "velmora-waiting-for-image").
Node velmoraWaitingForImageContent();

}  // namespace velmora::ui::common
