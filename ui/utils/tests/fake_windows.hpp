/*
 * Replaces the desktop's windows with records in memory, so a test can drive window code and then
 * read what it did. The service keeps one shared record per window id, and the handles it gives
 * out write to that record, so a change made through one handle shows through the next one and in
 * the test's own look at the map. Calls between windows are logged first and then passed to a
 * function the test can replace, which gives a reply or leaves the caller suspended. The run
 * helper at the end drives the manual scheduler for a bounded number of rounds until a task is
 * ready.
 */
#pragma once
// Windows for the tests of the window helpers: a multi-window service whose windows are records, whose method
// calls are answered by the test (or not at all), and a fixed list of screens.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/utils/window_service.hpp"

namespace velmora::ui::utils::testing {

struct FakeWindowState {
  bool exists = true;
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool prevent_close = false;
  bool movable = true;
  bool closed = false;
  bool centred = false;
  // Optional so that a test can clear it and play a window whose frame cannot be read; setPosition
  // and setSize are then logged but change nothing.
  std::optional<WindowFrame> frame = WindowFrame{0, 0, 800, 600};
  std::string title;
  // Names in call order. The title, prevent-close and movable setters change only their fields,
  // and setResizable leaves no trace at all.
  std::vector<std::string> operations;
  // No method here calls these; a test plays a window event by calling them itself.
  std::vector<std::function<void(WindowEvent)>> listeners;
};

class FakeWindowHandle final : public WindowHandle {
 public:
  explicit FakeWindowHandle(std::shared_ptr<FakeWindowState> s) : s_(std::move(s)) {}
  // The name is logged before the state changes. Showing also ends a minimized state, while hide
  // leaves that flag as it was.
  void show() override { op("show"), s_->visible = true, s_->minimized = false; }
  void hide() override { op("hide"), s_->visible = false; }
  // The record stays in the service's map with exists cleared, so a test can still read it, but
  // controller gives null for its id and subWindowIds leaves it out.
  void close() override { op("close"), s_->closed = true, s_->exists = false, s_->visible = false; }
  void focus() override { op("focus"); }
  void center() override { op("center"), s_->centred = true; }
  void setFrame(const WindowFrame& f) override { op("setFrame"), s_->frame = f; }
  void setPosition(double l, double t) override {
    op("setPosition");
    if (s_->frame) s_->frame->left = l, s_->frame->top = t;
  }
  void setSize(double w, double h) override {
    op("setSize");
    if (s_->frame) s_->frame->width = w, s_->frame->height = h;
  }
  std::optional<WindowFrame> frame() override { return s_->exists ? s_->frame : std::nullopt; }
  void setTitle(const std::string& t) override { s_->title = t; }
  void maximize() override { op("maximize"), s_->maximized = true; }
  void unmaximize() override { op("unmaximize"), s_->maximized = false; }
  bool isMaximized() override { return s_->maximized; }
  void minimize() override { op("minimize"), s_->minimized = true; }
  bool isMinimized() override { return s_->minimized; }
  void restore() override { op("restore"), s_->minimized = false; }
  void setFullscreen(bool on) override { op(on ? "fullscreen" : "leaveFullscreen"), s_->fullscreen = on; }
  bool isFullscreen() override { return s_->fullscreen; }
  void setPreventClose(bool on) override { s_->prevent_close = on; }
  void setMovable(bool on) override { s_->movable = on; }
  void setResizable(bool) override {}
  void startDragging() override { op("startDragging"); }
  bool isVisible() override { return s_->visible; }
  runtime::Subscription listen(std::function<void(WindowEvent)> listener) override {
    // The record keeps the listener for as long as it lives; dropping the returned subscription,
    // which is empty, does not remove it.
    s_->listeners.push_back(std::move(listener));
    return {};
  }

 private:
  void op(const char* name) { s_->operations.emplace_back(name); }
  std::shared_ptr<FakeWindowState> s_;
};

struct Invocation {
  WindowId id;
  std::string method;
  runtime::Value arguments;
};

class FakeMultiWindowService final : public MultiWindowService {
 public:
  explicit FakeMultiWindowService(runtime::ManualScheduler& scheduler) : scheduler_(scheduler) {
    // The main window goes into the map but not into order, so subWindowIds does not list it.
    windows[kMainWindowId] = std::make_shared<FakeWindowState>();
  }

  // Answers a call: a value, or none to leave the caller waiting.
  std::function<std::optional<runtime::Reply>(const Invocation&)> answer = [](const Invocation&) {
    return std::optional<runtime::Reply>(runtime::Reply::success());
  };

  runtime::Task<std::optional<WindowId>> createWindow(std::string text) override {
    created.push_back(text);
    // Ids count up from 1 and are not reused after a close: the first window gets id 1, with its
    // text in created[0] and its id in order[0].
    const WindowId id = next_id++;
    windows[id] = std::make_shared<FakeWindowState>();
    order.push_back(id);
    co_return id;
  }
  runtime::Task<runtime::Reply> invokeMethod(WindowId id, std::string method, runtime::Value arguments) override {
    Invocation call{id, method, arguments};
    // Logged before the answer is chosen, so a call that gets no reply is on record too, and the
    // answer function finds the current call last in the list.
    calls.push_back(call);
    std::optional<runtime::Reply> reply = answer(call);
    if (!reply) {
      runtime::Completer<runtime::Reply> never(scheduler_);
      // The test gets a copy of the completer, while this coroutine waits on the local one's task.
      pending.push_back(never);
      co_return co_await never.task();
    }
    co_return *reply;
  }
  std::vector<WindowId> subWindowIds() override {
    std::vector<WindowId> ids;
    for (WindowId id : order) {
      // An id in order must keep its record in the map: operator[] would insert a null pointer for
      // an erased one, and it is read right here.
      if (windows[id]->exists) ids.push_back(id);
    }
    return ids;
  }
  std::unique_ptr<WindowHandle> controller(WindowId id) override {
    auto it = windows.find(id);
    if (it == windows.end() || !it->second->exists) return nullptr;
    return std::make_unique<FakeWindowHandle>(it->second);
  }
  void setMethodHandler(Handler h) override { handler = std::move(h); }

  // The calls of one method, in order.
  std::vector<Invocation> calls_of(const std::string& method) const {
    std::vector<Invocation> out;
    for (const auto& c : calls) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  runtime::ManualScheduler& scheduler_;
  std::map<WindowId, std::shared_ptr<FakeWindowState>> windows;
  std::vector<WindowId> order;
  std::vector<std::string> created;
  std::vector<Invocation> calls;
  std::vector<runtime::Completer<runtime::Reply>> pending;
  Handler handler;
  WindowId next_id = 1;
};

class FixedScreens final : public ScreenList {
 public:
  std::vector<ScreenInfo> list;
  std::vector<ScreenInfo> screens() override { return list; }
};

// Runs the scheduler until the task is done (or nothing more can run).
template <class T>
T run(runtime::ManualScheduler& scheduler, runtime::Task<T> task) {
  // A round that runs nothing ends the loop early, as with a task waiting for a reply or for the
  // clock, which is not advanced here. The limit of 100 stops work that keeps scheduling more
  // work.
  for (int i = 0; i < 100 && !task.is_ready(); ++i) {
    if (scheduler.run_pending() == 0) break;
  }
  EXPECT_TRUE(task.is_ready()) << "the task did not finish";
  if constexpr (std::is_void_v<T>) {
    task.result();
  } else {
    return std::move(task.result());
  }
}

}  // namespace velmora::ui::utils::testing
