#pragma once
// A window's tab list: the ordered tabs and the selected index, with the two callbacks the window's owner reacts
// to. The tab bar (desktop_tab.hpp) draws it; the window's own code adds and removes tabs. The controller never
// closes or hides a window itself. One per window, registered in the window's object registry; UI thread only.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::widgets {

enum class DesktopTabType { main, cm, remoteScreen, fileTransfer, viewCamera, portForward, terminal, install };
// "DesktopTabType." followed by the member name.
std::string desktopTabTypeText(DesktopTabType type);

struct TabInfo {
  std::string key;
  std::string label;
  std::string selectedIcon;    // a symbol name; the tab shows an icon only when both are set
  std::string unselectedIcon;
  bool closable = true;
  std::function<void()> closeHandler;
  std::function<void()> onTap;
  // Owned by the tab: dropped when the tab is removed, the list cleared, or the record refused as a duplicate.
  QPointer<QWidget> page;
};

struct DesktopTabState {
  std::vector<TabInfo> tabs;
  int selected = 0;  // may point past the end after `clear` or after the last tab went
  friend bool operator==(const DesktopTabState& a, const DesktopTabState& b) {
    return &a == &b;  // every update is news to the views
  }
};

class DesktopTabController {
 public:
  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    // The core's build flags: either widens the selection notices.
    std::function<bool()> incoming_only;
    std::function<bool()> outgoing_only;
    std::function<void(const std::string&)> log;
  };

  DesktopTabController(DesktopTabType type, Deps deps);
  ~DesktopTabController();
  DesktopTabController(const DesktopTabController&) = delete;
  DesktopTabController& operator=(const DesktopTabController&) = delete;

  DesktopTabType tabType() const { return type_; }
  const DesktopTabState& state() const { return state_.get(); }
  runtime::Observable<DesktopTabState>& observable() { return state_; }

  std::function<void(int index, const std::string& key)> onRemoved;
  std::function<void(const std::string& key)> onSelected;
  std::function<void()> onCloseWindow;
  std::function<void(const std::string& key, const std::string& label)> onTabDragStart;

  // The view's side of the deferred page jump and strip scroll (100 ms after a selection).
  std::function<void(int index)> onDeferredJump;
  static constexpr std::chrono::milliseconds kJumpDelay{100};

  void add(TabInfo tab);
  void remove(int index);
  bool jumpTo(int index, bool callOnSelected = true);
  bool jumpToByKey(const std::string& key);
  // `display_of` answers the current remote display of a tab's page (its session); none for a page without one.
  bool jumpToByKeyAndDisplay(const std::string& key, int display,
                             const std::function<std::optional<int>(QWidget* page)>& display_of);
  void closeBy(std::optional<std::string> key = std::nullopt);
  void clear();
  int length() const { return static_cast<int>(state_.get().tabs.size()); }
  QWidget* pageOf(const std::string& key) const;
  int indexOf(const std::string& key) const;

 private:
  void drop_page(QPointer<QWidget> page);
  void log(const std::string& line) const;

  DesktopTabType type_;
  Deps deps_;
  runtime::Observable<DesktopTabState> state_;
  runtime::ScopedTimer jump_;
};

}  // namespace velmora::ui::desktop::widgets
