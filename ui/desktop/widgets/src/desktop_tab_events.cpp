/*
 * Turns Qt events on the tab strip into clicks, drags, menus and scrolling, and window events into
 * state changes, saves and closes. eventFilter keeps separate press records for a tab and for the
 * empty strip, so dragging a tab does not also move the window. A strip press released without a
 * drag goes to stripClicked, which finds double clicks from the time between releases.
 * onWindowEvent mirrors the window in the shared state and hands the close to tasks_, as it cannot
 * await it.
 */
#include "velmora/ui/desktop/widgets/desktop_tab.hpp"

#include <QDateTime>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>

#include "tab_view.hpp"

namespace velmora::ui::desktop::widgets {

using runtime::Task;
using utils::WindowEvent;

void DesktopTab::stripClicked(std::int64_t now_ms) {
  if (window_.incoming_only && window_.incoming_only() && controller_.tabType() == DesktopTabType::main &&
      window_.in_home_page && window_.in_home_page()) {
    return;
  }
  if (!options_.showMaximize) return;
  const int interval = window_.double_click_ms ? window_.double_click_ms() : 400;
  // With the fallback of 400, clicks at 1000 and 1300 toggle, while clicks at 1000 and 1400 do
  // not, since the gap has to be smaller than the interval.
  const bool double_click = now_ms - last_click_ms_ < interval;
  last_click_ms_ = now_ms;
  if (double_click) toggleMaximize();
}

void DesktopTab::toggleMaximize() {
  std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
  if (!handle) return;
  bool maximized = false;
  if (handle->isMaximized()) {
    handle->unmaximize();
  } else {
    handle->maximize();
    maximized = true;
  }
  // The state records what was just asked of the window; it is not read back from the handle.
  if (window_.state) window_.state->setMaximized(maximized);
}

bool DesktopTab::eventFilter(QObject* watched, QEvent* event) {
  const bool on_strip = watched == strip_ || watched == list_ || watched == clip_;
  const bool on_tab = !on_strip && dynamic_cast<TabView*>(watched) != nullptr;
  if (event->type() == QEvent::Resize || event->type() == QEvent::Move) updateVisibility();
  // The second press of a double click comes as a double-click event (and no press); it is a press all the same.
  const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
  if (on_tab && press) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto* view = static_cast<TabView*>(watched);
    if (mouse->button() == Qt::RightButton && options_.tabMenuBuilder) {
      const int index = view->index();
      // The view carries its own index, so it is checked against the current list before use.
      if (index < controller_.length()) {
        if (QMenu* menu = options_.tabMenuBuilder(controller_.state().tabs[static_cast<std::size_t>(index)].key)) {
          showRightMenu(menu, mouse->globalPosition().toPoint());
        }
      }
      // The right press is consumed even when the builder returned no menu.
      return true;
    }
    if (mouse->button() == Qt::LeftButton) {
      // The key is kept rather than the index, as the list may change before the drag starts; the
      // index is looked up again then.
      tab_pressed_ = view->key();
      tab_press_at_ = mouse->globalPosition().toPoint();
    }
  }
  if (on_tab && event->type() == QEvent::MouseMove && tab_pressed_) {
    // A drag that starts on a tab is the tab's (the cross-window tab drag), never a move of the window.
    auto* mouse = static_cast<QMouseEvent*>(event);
    // The distance is the sum of both axes, so a move by 3 and 4 counts as 7.
    if ((mouse->buttons() & Qt::LeftButton) &&
        (mouse->globalPosition().toPoint() - tab_press_at_).manhattanLength() > kPanSlop) {
      const std::string key = *tab_pressed_;
      // Cleared before the callback, so one press starts at most one tab drag.
      tab_pressed_.reset();
      const int index = controller_.indexOf(key);
      if (index >= 0 && controller_.onTabDragStart) {
        controller_.onTabDragStart(key, displayedLabel(controller_.state().tabs[static_cast<std::size_t>(index)]));
      }
    }
  }
  if (on_tab && event->type() == QEvent::MouseButtonRelease) tab_pressed_.reset();
  // Tab events other than the right press above go on to the base class, so the tab still handles
  // its own clicks.
  if (!on_strip) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        pressed_ = true;
        dragging_ = false;
        press_at_ = mouse->globalPosition().toPoint();
      }
      return false;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (pressed_ && !dragging_ && (mouse->globalPosition().toPoint() - press_at_).manhattanLength() > kPanSlop) {
        // Set before the handle is asked for, so startDragging is called at most once per press
        // and the release no longer counts as a click.
        dragging_ = true;
        if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) {
          if (window_.product && window_.product() && controller_.tabType() == DesktopTabType::main) {
            handle->setMovable(true);
          }
          handle->startDragging();
        }
      }
      return false;
    }
    case QEvent::MouseButtonRelease: {
      if (!pressed_) return false;
      pressed_ = false;
      if (dragging_) {
        dragging_ = false;
        // The main window of the product stays movable after a drag, matching the setMovable(true)
        // made at its start; for other windows the end of the drag switches it off.
        const bool keep_native_movable =
            window_.product && window_.product() && controller_.tabType() == DesktopTabType::main;
        if (!keep_native_movable) {
          if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) {
            handle->setMovable(false);
          }
        }
      } else {
        stripClicked(QDateTime::currentMSecsSinceEpoch());
      }
      return false;
    }
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      if (maxScrollOffset() > 0) {
        // One notch of 120 gives 2.5 * 120 / 8 = 37.5, cut to 37 and negated, so turning the wheel
        // up moves the offset back by 37.
        const int delta = -static_cast<int>(2.5 * wheel->angleDelta().y() / 8);
        if (window_.scheduler != nullptr) {
          // Only the last event of a burst acts (a newer one replaces, and so cancels, the pending one).
          scroll_debounce_ = runtime::ScopedTimer(
              window_.scheduler->post_after(std::chrono::milliseconds(kScrollDebounceMs), [this, delta] {
                // scroll_offset_ is read when the timer fires, not when the wheel event came.
                glideScrollTo(scroll_offset_ + delta, kScrollAnimationMs);
              }));
        } else {
          glideScrollTo(scroll_offset_ + delta, kScrollAnimationMs);
        }
      }
      // Consumed even when everything fits and nothing scrolls.
      return true;
    }
    default:
      return false;
  }
}

void DesktopTab::onWindowEvent(WindowEvent event) {
  // May be null: the state changes are then skipped, while saves and closes still happen.
  utils::StateGlobal* state = window_.state;
  switch (event) {
    case WindowEvent::kMaximize:
      // The comma joins both assignments into one statement, so the null check covers the two of
      // them.
      if (state) state->isMinimized = false, state->setMaximized(true);
      saveGeometry(false);
      break;
    case WindowEvent::kUnmaximize:
      if (state) state->isMinimized = false, state->setMaximized(false);
      saveGeometry(false);
      break;
    case WindowEvent::kMinimize:
      if (state) state->isMinimized = true, state->setMaximized(false);
      break;
    case WindowEvent::kRestore:
      // Back from the task bar: no longer minimised, and maximised again when it went there maximised. Left set,
      // the flag made every chat message of another tab select that tab and bring the window to the front.
      if (state) {
        state->isMinimized = false;
        std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
        if (handle) state->setMaximized(handle->isMaximized());
      }
      break;
    case WindowEvent::kFocus:
      if (state) state->isFocused.set(true);
      break;
    case WindowEvent::kBlur:
      if (state) state->isFocused.set(false);
      break;
    case WindowEvent::kMove:
    case WindowEvent::kResize:
      saveGeometry(false);
      break;
    case WindowEvent::kEnterFullScreen:
    case WindowEvent::kLeaveFullScreen:
      // Full screen entered or left by the window system (its own button or shortcut): the state follows.
      if (state) state->setFullscreen(event == WindowEvent::kEnterFullScreen, /*procWnd=*/false);
      break;
    case WindowEvent::kCloseRequested:
      // The coroutine is handed to tasks_, because this handler returns before the close has
      // finished.
      tasks_.add(onClose());
      break;
    default:
      break;
  }
}

}  // namespace velmora::ui::desktop::widgets
