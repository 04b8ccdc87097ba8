#pragma once
// Choosing which of the peer's displays a session shows from its toolbar: the stepping logic behind the two switch
// buttons (next display, wrapping, all displays counting as before the first), the one action behind every display
// button (same tab, or a window of its own when the peer supports individual windows and the session asks for
// them), and the display map drawn as the icon of the monitor menu and of its all-displays button. UI thread only.

#include <QPixmap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"
#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::desktop::widgets {

// The stepping state of the switch buttons: `total` displays, `current` the shown one (-1: all at once).
struct MonitorCycle {
  int total = 0;
  int current = 0;

  bool inRange() const { return current >= 0 && current < total; }
  // The one-based current display, "*" when all are shown or the index is stale.
  std::string label() const;
  // `switchText` is the translated "Switch display": "Switch display (2/3)".
  std::string tooltip(const std::string& switchText) const;
  // The display `next` shows: the one after the current, the first after the last and after all displays; none
  // with one display or none.
  std::optional<int> nextTarget() const;
};
MonitorCycle monitorCycle(models::FFI& ffi);
// Steps the session to the next display (nothing with fewer than two).
void monitorCycleNext(models::FFI& ffi);

// The peer supports individual windows and the session's setting is "Y".
bool opensInOwnWindow(models::FFI& ffi);
// The action behind every display button: outside the toolbar's row (`rowMode` off) the menu is dismissed first
// and the cursor position follows the switch; the current display does nothing more; otherwise the display opens
// in a window of its own (see `opensInOwnWindow`) or in the same tab.
void monitorPressed(models::FFI& ffi, int index, bool rowMode, const std::function<void()>& dismissMenu);

// Quarter turns (clockwise) of the monitor menu docked at `edge`: three on the right, one on the left.
int monitorMenuQuarterTurns(ToolbarEdge edge);

// The display map: each display a box inside a band 32 high, the whole 24 high with 4 above and below.
struct DisplayMapBox {
  double left = 0, top = 0, width = 0, height = 0;
  double fontSize = 0;
  int number = 0;  // one-based
  bool current = false;
};
struct DisplayMap {
  double width = 0;  // 0: nothing to draw
  double height = 0;
  std::vector<DisplayMapBox> boxes;
};
// No displays, or a bounding rectangle of zero width or height, give an empty map.
DisplayMap displayMap(const std::vector<models::Display>& displays, int current);
QPixmap drawDisplayMap(const DisplayMap& map, common::Argb currentFill, common::Argb inactive);

}  // namespace velmora::ui::desktop::widgets
