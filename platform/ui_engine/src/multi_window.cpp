#include "velmora/platform/ui_engine/multi_window.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/runtime/completer.hpp"

namespace velmora::platform::ui_engine {

void WindowController::show() {
  if (window_) window_->show_restored();
}

void WindowController::hide() {
  if (window_) window_->hide();
}

void WindowController::close() {
  if (window_) window_->close_now();
}

void WindowController::focus() {
  if (window_) window_->focus();
}

void WindowController::center() {
  if (window_) center_window(*window_);
}

void WindowController::set_frame(QRect frame) {
  if (window_) window_->set_frame(frame);
}

QRect WindowController::frame() const { return window_ ? window_->frame() : QRect(); }

void WindowController::set_title(const QString& title) {
  if (window_) window_->setWindowTitle(title);
}

void WindowController::maximize() {
  if (window_) window_->showMaximized();
}

void WindowController::unmaximize() {
  if (window_) window_->unmaximize();
}

bool WindowController::is_maximized() const { return window_ && window_->isMaximized(); }

void WindowController::set_full_screen(bool on) {
  if (window_) window_->set_full_screen(on);
}

bool WindowController::is_full_screen() const { return window_ && window_->isFullScreen(); }

void WindowController::set_prevent_close(bool on) {
  if (window_) window_->set_prevent_close(on);
}

void WindowController::set_movable(bool on) {
  if (window_) window_->set_movable(on);
}

bool WindowController::is_visible() const { return window_ && window_->isVisible(); }

void WindowController::set_resizable(bool on) {
  if (window_) window_->set_resizable(on);
}

void WindowController::minimize() {
  if (window_) window_->showMinimized();
}

bool WindowController::is_minimized() const { return window_ && window_->isMinimized(); }

void WindowController::restore() {
  if (window_) window_->restore();
}

void WindowController::set_position(QPoint top_left) {
  if (window_) window_->place(top_left);
}

void WindowController::set_size(QSize size) {
  if (window_) window_->set_size(size);
}

void WindowController::start_dragging() {
  if (window_ && window_->windowHandle()) window_->windowHandle()->startSystemMove();
}

runtime::Subscription WindowController::listen(std::function<void(WindowEvent)> listener) const {
  if (!window_) return {};
  QMetaObject::Connection connection =
      QObject::connect(window_.data(), &ManagedWindow::window_event, window_.data(), std::move(listener));
  return runtime::Subscription([connection] { QObject::disconnect(connection); });
}

MultiWindowHost::MultiWindowHost(EngineEntry entry) : entry_(std::move(entry)) {}

MultiWindowHost::~MultiWindowHost() {
  *alive_ = false;
  // Sub-windows are top-level widgets of their own: they go with the set that made them.
  for (auto& [id, window] : windows_) {
    if (id != kMainWindowId) delete window.window.data();
  }
}

std::shared_ptr<MultiWindow> MultiWindowHost::attach_main_window(ManagedWindow& window, EngineView& view) {
  windows_[kMainWindowId] = Window{&window, &view, nullptr};
  return give_engine_its_multi_window(kMainWindowId, view);
}

std::shared_ptr<MultiWindow> MultiWindowHost::give_engine_its_multi_window(WindowId id, EngineView& view) {
  return view.ui().registry().put(std::make_shared<MultiWindow>(*this, id, view.scheduler()),
                                  plugin_kind_name(PluginKind::kMultiWindow), /*permanent=*/true);
}

WindowId MultiWindowHost::create_window(const std::string& arguments) {
  forget_gone_windows();
  const WindowId id = next_id_++;
  auto* window = new ManagedWindow();
  window->setAttribute(Qt::WA_DeleteOnClose);
  auto* view = new EngineView(entry_, {"multi_window", std::to_string(id), arguments}, window);
  window->setCentralWidget(view);
  windows_[id] = Window{window, view, nullptr};
  give_engine_its_multi_window(id, *view);
  if (sub_window_created_) sub_window_created_(*view);
  return id;
}

void MultiWindowHost::forget_gone_windows() {
  std::erase_if(windows_, [](const auto& entry) { return entry.second.window.isNull(); });
}

std::vector<WindowId> MultiWindowHost::sub_window_ids() const {
  std::vector<WindowId> ids;
  for (const auto& [id, window] : windows_) {
    if (id != kMainWindowId && !window.window.isNull()) ids.push_back(id);
  }
  return ids;
}

std::optional<WindowController> MultiWindowHost::controller(WindowId id) const {
  auto it = windows_.find(id);
  if (it == windows_.end() || it->second.window.isNull()) return std::nullopt;
  return WindowController(id, it->second.window);
}

EngineView* MultiWindowHost::view(WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.view.data();
}

void MultiWindowHost::set_handler(WindowId id, WindowMethodHandler handler) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  it->second.handler = handler ? std::make_shared<WindowMethodHandler>(std::move(handler)) : nullptr;
}

void MultiWindowHost::invoke(WindowId from, WindowId to, runtime::MethodCall call,
                             std::function<void(runtime::Reply)> on_reply) {
  auto it = windows_.find(to);
  EngineView* target = it == windows_.end() ? nullptr : it->second.view.data();
  if (target == nullptr) {
    // Answered through the caller's own queue by MultiWindow::invoke_method.
    on_reply(runtime::Reply::error("-1", "failed to find target window"));
    return;
  }
  QPointer<EngineView> target_view(target);
  std::weak_ptr<bool> host_alive = alive_;
  target->scheduler().post([this, host_alive, target_view, to, from, call = std::move(call),
                            on_reply = std::move(on_reply)]() mutable {
    if (host_alive.expired() || target_view.isNull()) return;
    auto entry = windows_.find(to);
    std::shared_ptr<WindowMethodHandler> handler = entry == windows_.end() ? nullptr : entry->second.handler;
    runtime::ReplySink sink(std::move(on_reply));
    if (!handler) {
      sink.not_implemented();
      return;
    }
    (*handler)(call, from, std::move(sink));
  });
}

MultiWindow::MultiWindow(MultiWindowHost& host, WindowId own_id, runtime::Scheduler& scheduler)
    : host_(host), own_id_(own_id), scheduler_(scheduler) {}

MultiWindow::~MultiWindow() { *alive_ = false; }

runtime::Task<runtime::Reply> MultiWindow::invoke_method(WindowId target, std::string method,
                                                         runtime::Value arguments) {
  runtime::Completer<runtime::Reply> reply(scheduler_);
  runtime::Task<runtime::Reply> waiting = reply.task();
  std::weak_ptr<bool> alive = alive_;
  runtime::Scheduler* own_scheduler = &scheduler_;
  host_.invoke(own_id_, target, runtime::MethodCall{std::move(method), std::move(arguments)},
               [alive, own_scheduler, reply](runtime::Reply answer) {
                 // The calling window may be gone by the time the answer comes; then nobody waits for it.
                 if (alive.expired()) return;
                 own_scheduler->post([alive, reply, answer = std::move(answer)]() mutable {
                   if (!alive.expired()) reply.complete(std::move(answer));
                 });
               });
  return waiting;
}

}  // namespace velmora::platform::ui_engine
