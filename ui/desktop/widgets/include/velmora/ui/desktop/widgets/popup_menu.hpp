#pragma once
// The application's own popup menu: it opens and closes at once (no animation), is exactly as wide as its widest
// item (no minimum, maximum or width step), keeps no margin to the window's edges, opens from the anchor's left edge
// (right edge in right-to-left text), and its items close it without a value, each doing its work in its own action.
// `showMenu` shows it as a modal popup over a window at a position; `PopupMenu` is the same body as a plain view.
// UI thread only.

#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::widgets {

struct PopupMenuItem {
  std::function<void()> onTap;
  int height = 32;        // the item's minimum height
  int padding = 16;       // left and right
  std::function<QWidget*()> child;  // the item's content
  bool enabled = true;
  // When given, the item follows it while the menu is open (`enabled` is its value at build time).
  std::shared_ptr<runtime::Observable<bool>> enabledSource;
  // A press closes the menu after onTap. The menu entries' items do not: an entry closes the menu itself, and only
  // when it was made to.
  bool closesMenu = true;
};
struct PopupMenuDivider {
  int height = 16;
};
using PopupMenuEntry = std::variant<PopupMenuItem, PopupMenuDivider>;

// The anchor as distances from the window's left, top, right and bottom edges.
struct RelativeRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
struct Padding {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Where the menu's top-left corner goes. `areas` are the window's sub-areas between display features (none: the
// whole window); the one whose centre is nearest the anchor's centre holds the menu.
QPoint popupMenuPosition(const RelativeRect& anchor, QSize window, QSize menu, Padding padding, bool rightToLeft,
                         const std::vector<QRect>& areas = {});

// The menu body: the entries stacked with 8 pixels above and below, as wide as the widest entry.
class PopupMenu : public QFrame {
  Q_OBJECT

 public:
  explicit PopupMenu(std::vector<PopupMenuEntry> entries, QWidget* parent = nullptr);
  // Closing the menu (an item's press does it after its action).
  std::function<void()> onClose;
  // The entries' widgets in order (for tests and keyboard focus).
  const std::vector<QWidget*>& entryWidgets() const { return widgets_; }

 private:
  std::vector<QWidget*> widgets_;
  std::vector<runtime::Subscription> watches_;
};

// Shows the menu over `window` with its corner by popupMenuPosition; the task ends when the menu closes (an item was
// pressed, or a click outside it, or Escape). `opened` receives the menu's widget (tests press its items).
runtime::Task<void> showMenu(QWidget* window, runtime::Scheduler& scheduler, std::vector<PopupMenuEntry> entries,
                             RelativeRect position, std::function<void(PopupMenu*)> opened = {});

}  // namespace velmora::ui::desktop::widgets
