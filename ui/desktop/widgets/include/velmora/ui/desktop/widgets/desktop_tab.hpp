#pragma once
// DesktopTab: the root view of every window with tabs. A strip of tabs that is also the window's title bar (drag to
// move, double click to maximise, wheel to scroll, a drop-down of the tabs scrolled out of sight, a trailing slot),
// over the selected tab's page. It also listens to its window's events: it keeps the window state's flags, saves
// the geometry when the window moves or changes size, and runs the close rules (main, manager and installer windows
// hide; a session window asks its owner, empties its tabs, hides and tells the main window). UI thread only.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"
#include "velmora/ui/utils/state_global.hpp"
#include "velmora/ui/utils/window_geometry.hpp"
#include "velmora/ui/utils/window_service.hpp"
#include "velmora/ui/utils/window_type.hpp"

class QFrame;
class QHBoxLayout;
class QStackedWidget;
class QToolButton;
class QMenu;
class QVariantAnimation;

namespace velmora::ui::desktop::widgets {

class TabView;
class ActionIcon;

// What the tab bar needs of its window.
struct DesktopTabWindow {
  runtime::Scheduler* scheduler = nullptr;
  // This window: the window-manager plug-in's for main, manager and installer windows, else the sub-window's.
  std::function<std::unique_ptr<utils::WindowHandle>()> window;
  utils::StateGlobal* state = nullptr;
  utils::ParlaneMultiWindowManager* manager = nullptr;
  utils::WindowGeometry* geometry = nullptr;
  std::function<const utils::WindowGlobals&()> globals;
  std::function<int()> double_click_ms;      // the core's double-click interval
  std::function<bool()> incoming_only;
  std::function<bool()> in_home_page;        // the main window shows its first tab
  std::function<bool()> product;             // the core's app name is the product's
  std::function<std::string(const std::string&)> translate;
  std::function<void(const std::string&)> log;
  // The strip's colours of the window's theme (the light theme's when absent).
  std::function<common::TabbarTheme()> tabbar;
};

// The size of a tab's icon, handed to a tab builder.
struct TabThemeConf {
  int iconSize = 18;
};

struct DesktopTabOptions {
  QWidget* tail = nullptr;
  std::function<QWidget*(QWidget* page_view)> pageViewBuilder;
  std::function<QMenu*(const std::string& key)> tabMenuBuilder;
  std::function<std::string(const std::string& label)> labelGetter;
  double maxLabelWidth = 200;
  bool showMaximize = true;
  std::function<runtime::Task<bool>()> onWindowCloseButton;
  // Replaces the icon-and-label row of a tab: (key, icon view or null, label view, icon size) -> the tab's content.
  std::function<QWidget*(const std::string& key, QWidget* icon, QWidget* label, TabThemeConf conf)> tabBuilder;
  std::optional<common::Argb> selectedTabBackgroundColor;    // the theme's when absent
  std::optional<common::Argb> unSelectedTabBackgroundColor;  // none when absent
  std::optional<common::Argb> selectedBorderColor;           // a line under the selected tab when given
};

class DesktopTab : public QWidget {
  Q_OBJECT

 public:
  DesktopTab(DesktopTabController& controller, DesktopTabWindow window, DesktopTabOptions options,
             QWidget* parent = nullptr);
  ~DesktopTab() override;

  bool isMainWindow() const;
  // The keys of tabs less than three quarters visible in the strip.
  const std::vector<std::string>& invisibleTabKeys() const { return invisible_; }
  bool dropDownShown() const;
  bool tabsDrawn() const;
  QStackedWidget* pages() const { return stack_; }
  QWidget* strip() const { return strip_; }
  QWidget* tabView(int index) const;

  // The close flow (the window's close button); done when the window is hidden or stays.
  runtime::Task<void> onClose();
  // A click on the strip at the given time (double-click detection; pointer events call it).
  void stripClicked(std::int64_t now_ms);
  void toggleMaximize();
  // Recomputes which tabs are hidden by the strip's scroll position (the view calls it after a layout change).
  void updateVisibility();

  // The drop-down of the hidden tabs (not shown yet; it goes when it closes).
  QMenu* dropDownMenu();
  // The strip's scroll position (pixels from its start).
  int scrollOffset() const { return scroll_offset_; }

  static constexpr int kFullScreenPollMs = 30;
  // How far (Manhattan, pixels) a pressed pointer moves before it is a drag of the strip or of a tab.
  static constexpr int kPanSlop = 4;
  // Wheel scrolling: the last event of a burst acts this long after it, and the strip glides there.
  static constexpr int kScrollDebounceMs = 50;
  static constexpr int kScrollAnimationMs = 200;
  // A new selection glides its tab into view after the controller's delay.
  static constexpr int kJumpScrollAnimationMs = 300;
  static constexpr int kFullScreenPolls = 30;
  static constexpr int kCloseDelayMs = 700;
  static constexpr std::chrono::seconds kRightMenuLifetime{300};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void onWindowEvent(utils::WindowEvent event);
  void saveGeometry(bool flush);
  runtime::Task<void> saveGeometryTask(bool flush);
  runtime::Task<void> waitFullScreenThen(std::function<runtime::Task<void>()> action);
  runtime::Task<void> hideSelf();
  runtime::Task<void> closeSubWindow();
  void showDropDown(QPoint at);
  // A tab's right-click menu at a global point; it closes by itself after kRightMenuLifetime.
  void showRightMenu(QMenu* menu, QPoint target);
  int maxScrollOffset() const;
  void setScrollOffset(int offset);
  void glideScrollTo(int offset, int duration_ms);
  void layoutList();
  std::string displayedLabel(const TabInfo& tab) const;
  void log(const std::string& line) const;

  DesktopTabController& controller_;
  DesktopTabWindow window_;
  DesktopTabOptions options_;
  QWidget* strip_ = nullptr;
  QFrame* strip_divider_ = nullptr;  // the line under the strip of main and install windows
  QWidget* clip_ = nullptr;
  int scroll_offset_ = 0;
  runtime::ScopedTimer scroll_debounce_;
  QVariantAnimation* scroll_animation_ = nullptr;
  QWidget* list_ = nullptr;
  QHBoxLayout* list_layout_ = nullptr;
  ActionIcon* drop_down_ = nullptr;  // made when first shown
  QPoint drop_down_at_;              // where the pointer went down on it
  QPointer<QMenu> right_menu_;       // the tab's right-click menu while it is open
  runtime::ScopedTimer right_menu_close_;
  QHBoxLayout* panel_row_ = nullptr;
  int drawn_selected_ = 0;
  QStackedWidget* stack_ = nullptr;
  std::vector<TabView*> tab_views_;
  std::vector<std::string> invisible_;
  std::set<std::string> hovered_tabs_;  // "_Tab" + label of the hovered tabs
  std::int64_t last_click_ms_ = -1'000'000;
  QPoint press_at_;
  bool pressed_ = false;
  // The tab a pointer went down on, until the pointer is released or its drag started.
  std::optional<std::string> tab_pressed_;
  QPoint tab_press_at_;
  bool dragging_ = false;
  runtime::Subscription state_subscription_;
  runtime::Subscription tabbar_subscription_;
  runtime::Subscription window_subscription_;
  runtime::TaskSet tasks_;
  runtime::ScopedTimer start_check_;
};

// The confirmation before closing every session of a window: true when the user confirmed. On submit the box's
// choice is stored in the local option "enable-confirm-closing-tabs" ("N" when unticked).
// Shown through the window's dialog manager, over the window.
struct CloseConfirmDeps {
  std::function<std::string(const std::string&)> translate;
  std::function<void(bool confirm_next_time)> store_choice;
};
runtime::Task<bool> closeConfirmDialog(common::OverlayDialogManager& dialogs, CloseConfirmDeps deps);
// The dialog's tag in its manager.
inline constexpr const char* kCloseConfirmDialogTag = "close-confirm";

}  // namespace velmora::ui::desktop::widgets
