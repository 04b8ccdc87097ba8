/*
 * Saves where a tab window sits, runs its close sequence and builds the dialog that asks before
 * sessions are dropped. onClose writes the geometry first and then splits. A main window is hidden
 * with its tabs left alone, while another window needs the callback's consent and then has its
 * controller emptied in closeSubWindow. Both paths leave full screen and wait before they hide
 * anything. The coroutines use members after each suspension, so the DesktopTab has to stay alive
 * until they finish.
 */
#include "velmora/ui/desktop/widgets/desktop_tab.hpp"

#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::desktop::widgets {

using runtime::Task;
using utils::WindowEvent;

Task<void> DesktopTab::saveGeometryTask(bool flush) {
  if (window_.geometry == nullptr) co_return;
  if (controller_.tabType() == DesktopTabType::main) {
    // A failed write is logged by the geometry itself.
    (void)co_await window_.geometry->saveWindowPosition(utils::WindowType::Main, std::nullopt, flush);
    co_return;
  }
  const utils::WindowGlobals& g = window_.globals();
  // A sub-window is saved under its own type and id; with either missing, nothing is written.
  if (g.currentWindowType && g.currentWindowId) {
    (void)co_await window_.geometry->saveWindowPosition(*g.currentWindowType, *g.currentWindowId, flush);
  }
}

void DesktopTab::saveGeometry(bool flush) {
  // Hidden windows moved by the window system (while unmapped) keep their last shown place.
  if (!isVisible()) return;
  tasks_.add(saveGeometryTask(flush));
}

Task<void> DesktopTab::waitFullScreenThen(std::function<Task<void>()> action) {
  // Each round sleeps before it looks and asks for a new handle, since the window may go away
  // meanwhile. The loop is bounded: after kFullScreenPolls rounds the action runs even if the
  // window still reports full screen.
  for (int poll = 1; poll <= kFullScreenPolls; ++poll) {
    co_await runtime::sleep_for(*window_.scheduler, std::chrono::milliseconds(kFullScreenPollMs));
    std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
    if (!handle || !handle->isFullscreen()) break;
  }
  co_await runtime::sleep_for(*window_.scheduler, std::chrono::milliseconds(kCloseDelayMs));
  co_await action();
}

Task<void> DesktopTab::hideSelf() {
  if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) handle->hide();
  co_return;
}

Task<void> DesktopTab::closeSubWindow() {
  // clear() gives the pages up for deletion without calling onRemoved, so listeners are not told
  // about these tabs one by one.
  if (controller_.length() > 0) {
    log("close not empty multiwindow from taskbar");
    controller_.clear();
  }
  if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) handle->hide();
  const utils::WindowGlobals& g = window_.globals();
  if (window_.manager && g.currentWindowId) {
    runtime::Value argument = runtime::Value::map({{"id", runtime::Value(*g.currentWindowId)}});
    co_await window_.manager->call(utils::WindowType::Main, "hide", argument);
  }
}

Task<void> DesktopTab::onClose() {
  // Awaited, so the write is over before the window leaves full screen or hides. It calls the task
  // directly because saveGeometry would skip a window that is not visible.
  co_await saveGeometryTask(true);
  std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
  if (isMainWindow()) {
    if (window_.manager && window_.manager->shownWindowIds.count(utils::kMainWindowId) != 0) {
      co_await window_.manager->unregisterActiveWindow(utils::kMainWindowId);
    }
    if (handle && handle->isFullscreen()) {
      handle->setFullscreen(false);
      co_await waitFullScreenThen([this] { return hideSelf(); });
    } else if (handle) {
      handle->hide();
    }
    co_return;
  }
  // Without a callback the close counts as agreed. A refusal leaves window and tabs as they were,
  // though the geometry has already been written.
  const bool agreed = options_.onWindowCloseButton ? co_await options_.onWindowCloseButton() : true;
  if (!agreed) co_return;
  if (handle && handle->isFullscreen()) {
    handle->setFullscreen(false);
    if (window_.state) window_.state->setFullscreen(false, /*procWnd=*/false);
    co_await waitFullScreenThen([this] { return closeSubWindow(); });
  } else {
    co_await closeSubWindow();
  }
}

Task<bool> closeConfirmDialog(common::OverlayDialogManager& dialogs, CloseConfirmDeps deps) {
  using namespace common;
  auto tr = [translate = deps.translate](const std::string& key) { return translate ? translate(key) : key; };
  // Shared by the builder and its handlers and kept outside both, so the tick survives when the
  // content is built again after setState.
  auto confirm_next_time = std::make_shared<bool>(true);
  auto shown = dialogs.show<bool>(
      [tr, confirm_next_time, store = deps.store_choice](DialogControls<bool>& c) {
        // The handlers run after the builder has returned, so they hold copies of the controls
        // rather than its reference parameter.
        auto toggle = [confirm_next_time, c] {
          *confirm_next_time = !*confirm_next_time;
          c.setState();
        };
        auto submit = [confirm_next_time, store, c] {
          // The choice is stored on submit only: ticking the box and then cancelling changes
          // nothing for next time.
          if (store) store(*confirm_next_time);
          c.close(true);
        };
        auto cancel = [c] { c.close(); };
        CustomAlertDialog d;
        IconNode info{"info", 20, ColorRole::primary};
        d.title = row({Node(info), gap(0, 12), text("断开所有远程连接？")});
        CheckboxNode box;
        box.value = *confirm_next_time;
        box.on_changed = [toggle](std::optional<bool>) { toggle(); };
        TextNode label;
        label.text = tr("Confirm before closing multiple tabs");
        label.size = 13;
        label.color = ColorRole::muted;
        label.on_tap = toggle;
        BoxNode clickable;
        clickable.child = {row({Node(box), gap(0, 4), Node(label)})};
        clickable.pad_top = clickable.pad_bottom = 4;
        clickable.radius = 6;
        BoxNode content;
        content.max_width = 464;
        content.child = {column({text("将结束当前窗口中的所有远程会话。"), gap(16), Node(clickable)})};
        d.content = content;
        ButtonNode cancel_button;
        cancel_button.label = tr("Cancel");
        cancel_button.text_style = true;
        cancel_button.on_pressed = cancel;
        ButtonNode disconnect;
        disconnect.label = "断开连接";
        disconnect.on_pressed = submit;
        d.actions = Nodes{cancel_button, disconnect};
        d.onSubmit = submit;
        d.onCancel = cancel;
        return d;
      },
      ShowOptions{.tag = std::string(kCloseConfirmDialogTag)});
  DialogResult<bool> result = co_await std::move(shown);
  // Cancel closes without a value, which reads as false here, as does an empty result.
  co_return result && result->value_or(false);
}

}  // namespace velmora::ui::desktop::widgets
