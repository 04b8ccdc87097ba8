/*
 * Keeps the tab list and the selected index in one state object and turns changes to them into
 * callbacks and page deletions. Adding and removing both end in jumpTo, which stores the index,
 * schedules the deferred jump and may report the selection. Tabs are found by key, and add keeps
 * the keys unique. Pages leave the list before they are dropped.
 */
#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"

#include <exception>

namespace velmora::ui::desktop::widgets {

std::string desktopTabTypeText(DesktopTabType type) {
  switch (type) {
    case DesktopTabType::main: return "DesktopTabType.main";
    case DesktopTabType::cm: return "DesktopTabType.cm";
    case DesktopTabType::remoteScreen: return "DesktopTabType.remoteScreen";
    case DesktopTabType::fileTransfer: return "DesktopTabType.fileTransfer";
    case DesktopTabType::viewCamera: return "DesktopTabType.viewCamera";
    case DesktopTabType::portForward: return "DesktopTabType.portForward";
    case DesktopTabType::terminal: return "DesktopTabType.terminal";
    case DesktopTabType::install: return "DesktopTabType.install";
  }
  return "DesktopTabType.main";
}

DesktopTabController::DesktopTabController(DesktopTabType type, Deps deps) : type_(type), deps_(std::move(deps)) {}

DesktopTabController::~DesktopTabController() = default;

void DesktopTabController::log(const std::string& line) const {
  if (deps_.log) deps_.log(line);
}

void DesktopTabController::drop_page(QPointer<QWidget> page) {
  // The QPointer is null once the page has been destroyed elsewhere. deleteLater waits for the
  // event loop, so a page can be dropped from inside one of its own handlers.
  if (page) page->deleteLater();
}

int DesktopTabController::indexOf(const std::string& key) const {
  const auto& tabs = state_.get().tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].key == key) return static_cast<int>(i);
  }
  // remove and jumpTo both refuse a negative index, so callers can pass this result straight on.
  return -1;
}

void DesktopTabController::add(TabInfo tab) {
  int index = indexOf(tab.key);
  if (index < 0) {
    state_.update([&](DesktopTabState& s) { s.tabs.push_back(std::move(tab)); });
    index = length() - 1;
  } else {
    // The tab that is there stays, with its page; the new record is dropped.
    drop_page(tab.page);
  }
  try {
    // With false, onSelected runs only when incoming_only or outgoing_only answers true. If the
    // jump throws, the tab stays in the list.
    jumpTo(index, false);
  } catch (const std::exception& error) {
    log(std::string("Failed to jumpTo: ") + error.what());
  }
}

void DesktopTabController::remove(int index) {
  const int len = length();
  if (index < 0 || index > len - 1) return;
  const int s = state_.get().selected;
  // Copied before the erase, because onRemoved still needs the key afterwards.
  const std::string key = state_.get().tabs[static_cast<std::size_t>(index)].key;
  int selection = 0;
  // With tabs 0 to 3 and 2 selected, removing 0 gives 1, which is the same tab after the shift.
  // The lower bound keeps the result at 0 when the only tab goes.
  if (index == len - 1 || index < s) selection = std::max(0, s - 1);
  QPointer<QWidget> page;
  state_.update([&](DesktopTabState& st) {
    page = st.tabs[static_cast<std::size_t>(index)].page;
    st.tabs.erase(st.tabs.begin() + index);
  });
  drop_page(page);
  jumpTo(selection, true);
  if (onRemoved) onRemoved(index, key);
}

// Only a negative index is refused. After the last tab is removed, 0 is still stored as the
// selection, and the length check below keeps it from being used to look up a tab.
bool DesktopTabController::jumpTo(int index, bool callOnSelected) {
  if (index < 0) return false;
  state_.update([&](DesktopTabState& s) { s.selected = index; });
  if (deps_.scheduler != nullptr) {
    // Only the newest selection's scroll matters: a newer jump replaces (and so cancels) a pending one.
    jump_ = runtime::ScopedTimer(deps_.scheduler->post_after(kJumpDelay, [this, index] {
      if (onDeferredJump) onDeferredJump(index);
    }));
  }
  const bool widened = (deps_.incoming_only && deps_.incoming_only()) || (deps_.outgoing_only && deps_.outgoing_only());
  if ((callOnSelected || widened) && index < length() && onSelected) {
    // A copy, because the callback may change the tab list and a reference into it would dangle.
    const std::string key = state_.get().tabs[static_cast<std::size_t>(index)].key;
    onSelected(key);
  }
  return true;
}

bool DesktopTabController::jumpToByKey(const std::string& key) { return jumpTo(indexOf(key), true); }

bool DesktopTabController::jumpToByKeyAndDisplay(const std::string& key, int display,
                                                 const std::function<std::optional<int>(QWidget* page)>& display_of) {
  const auto& tabs = state_.get().tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].key != key) continue;
    // Without display_of no tab can match and the result is false.
    const std::optional<int> shown = display_of ? display_of(tabs[i].page.data()) : std::nullopt;
    if (shown && *shown == display) return jumpTo(static_cast<int>(i), true);
  }
  return false;
}

void DesktopTabController::closeBy(std::optional<std::string> key) {
  if (!key) {
    const int s = state_.get().selected;
    // The selection can be 0 while the list is empty.
    if (s >= length()) return;
    remove(s);
    return;
  }
  remove(indexOf(*key));
}

void DesktopTabController::clear() {
  std::vector<QPointer<QWidget>> pages;
  state_.update([&](DesktopTabState& s) {
    for (auto& tab : s.tabs) pages.push_back(tab.page);
    s.tabs.clear();
  });
  for (auto& page : pages) drop_page(page);
}

QWidget* DesktopTabController::pageOf(const std::string& key) const {
  const int index = indexOf(key);
  return index < 0 ? nullptr : state_.get().tabs[static_cast<std::size_t>(index)].page.data();
}

}  // namespace velmora::ui::desktop::widgets
