#include "velmora/ui/utils/engine_window_service.hpp"

#include <cmath>

#include "velmora/platform/ui_engine/window_size.hpp"

namespace velmora::ui::utils {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

QPoint to_point(double left, double top) {
  return QPoint(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
}
QSize to_size(double width, double height) {
  return QSize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
}
WindowFrame from_rect(const QRect& rect) {
  return WindowFrame{double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

class OwnWindow final : public WindowHandle {
 public:
  explicit OwnWindow(std::function<ui_engine::WindowManagerPlugin*()> manager) : manager_(std::move(manager)) {}

  void show() override { with([](auto& m) { m.show(); }); }
  void hide() override { with([](auto& m) { m.hide(); }); }
  void close() override {
    with([](auto& m) {
      m.set_prevent_close(false);
      m.close();
    });
  }
  void focus() override { with([](auto& m) { m.focus(); }); }
  void center() override { with([](auto& m) { m.center(); }); }
  void setFrame(const WindowFrame& f) override {
    with([&](auto& m) { m.set_bounds(QRect(to_point(f.left, f.top), to_size(f.width, f.height))); });
  }
  void setPosition(double left, double top) override { with([&](auto& m) { m.set_position(to_point(left, top)); }); }
  void setSize(double width, double height) override { with([&](auto& m) { m.set_size(to_size(width, height)); }); }
  std::optional<WindowFrame> frame() override {
    ui_engine::WindowManagerPlugin* m = manager_();
    if (m == nullptr) return std::nullopt;
    return from_rect(m->bounds());
  }
  void setTitle(const std::string& title) override {
    with([&](auto& m) { m.set_title(QString::fromStdString(title)); });
  }
  void maximize() override { with([](auto& m) { m.maximize(); }); }
  void unmaximize() override { with([](auto& m) { m.unmaximize(); }); }
  bool isMaximized() override { return read([](auto& m) { return m.is_maximized(); }); }
  void minimize() override { with([](auto& m) { m.minimize(); }); }
  bool isMinimized() override { return read([](auto& m) { return m.is_minimized(); }); }
  void restore() override { with([](auto& m) { m.restore(); }); }
  void setFullscreen(bool on) override { with([&](auto& m) { m.set_full_screen(on); }); }
  bool isFullscreen() override { return read([](auto& m) { return m.is_full_screen(); }); }
  void setPreventClose(bool on) override { with([&](auto& m) { m.set_prevent_close(on); }); }
  void setMovable(bool on) override { with([&](auto& m) { m.set_movable(on); }); }
  void setResizable(bool on) override { with([&](auto& m) { m.set_resizable(on); }); }
  void startDragging() override { with([](auto& m) { m.start_dragging(); }); }
  bool isVisible() override { return read([](auto& m) { return m.is_visible(); }); }
  runtime::Subscription listen(std::function<void(WindowEvent)> listener) override {
    ui_engine::WindowManagerPlugin* m = manager_();
    return m ? m->listen(std::move(listener)) : runtime::Subscription();
  }

 private:
  template <class F>
  void with(F&& f) {
    if (ui_engine::WindowManagerPlugin* m = manager_()) f(*m);
  }
  template <class F>
  bool read(F&& f) {
    ui_engine::WindowManagerPlugin* m = manager_();
    return m != nullptr && f(*m);
  }
  std::function<ui_engine::WindowManagerPlugin*()> manager_;
};

class SubWindow final : public WindowHandle {
 public:
  explicit SubWindow(ui_engine::WindowController controller) : c_(std::move(controller)) {}

  void show() override { c_.show(); }
  void hide() override { c_.hide(); }
  void close() override {
    c_.set_prevent_close(false);
    c_.close();
  }
  void focus() override { c_.focus(); }
  void center() override { c_.center(); }
  void setFrame(const WindowFrame& f) override { c_.set_frame(QRect(to_point(f.left, f.top), to_size(f.width, f.height))); }
  void setPosition(double left, double top) override { c_.set_position(to_point(left, top)); }
  void setSize(double width, double height) override { c_.set_size(to_size(width, height)); }
  std::optional<WindowFrame> frame() override {
    if (!c_.exists()) return std::nullopt;
    return from_rect(c_.frame());
  }
  void setTitle(const std::string& title) override { c_.set_title(QString::fromStdString(title)); }
  void maximize() override { c_.maximize(); }
  void unmaximize() override { c_.unmaximize(); }
  bool isMaximized() override { return c_.is_maximized(); }
  void minimize() override { c_.minimize(); }
  bool isMinimized() override { return c_.is_minimized(); }
  void restore() override { c_.restore(); }
  void setFullscreen(bool on) override { c_.set_full_screen(on); }
  bool isFullscreen() override { return c_.is_full_screen(); }
  void setPreventClose(bool on) override { c_.set_prevent_close(on); }
  void setMovable(bool on) override { c_.set_movable(on); }
  void setResizable(bool on) override { c_.set_resizable(on); }
  void startDragging() override { c_.start_dragging(); }
  bool isVisible() override { return c_.is_visible(); }
  runtime::Subscription listen(std::function<void(WindowEvent)> listener) override {
    return c_.listen(std::move(listener));
  }

 private:
  ui_engine::WindowController c_;
};

// g++ 12 at -O2 reports the Reply's unused members as maybe-uninitialized here (a known false positive of its
// variant analysis after inlining); every member of Reply is initialised by its constructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::noinline]] void answer_with(runtime::ReplySink& sink, runtime::Value& value) { sink.success(std::move(value)); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The call travels behind a pointer: g++ 12 misreads a Value copied into a coroutine frame as uninitialised.
runtime::Task<void> answer_call(std::shared_ptr<MultiWindowService::Handler> handler,
                                std::shared_ptr<const runtime::MethodCall> call, WindowId caller,
                                runtime::ReplySink sink) {
  runtime::Task<runtime::Value> running = (*handler)(call->method, call->arguments, caller);
  runtime::Value value = co_await std::move(running);
  answer_with(sink, value);
}

}  // namespace

std::unique_ptr<WindowHandle> own_window_handle(std::function<ui_engine::WindowManagerPlugin*()> manager) {
  return std::make_unique<OwnWindow>(std::move(manager));
}

std::unique_ptr<WindowHandle> controller_handle(ui_engine::WindowController controller) {
  return std::make_unique<SubWindow>(std::move(controller));
}

runtime::Task<std::optional<WindowId>> EngineMultiWindowService::createWindow(std::string text) {
  ui_engine::MultiWindow* plugin = plugin_();
  if (plugin == nullptr) co_return std::nullopt;
  co_return plugin->create_window(text);
}

runtime::Task<runtime::Reply> EngineMultiWindowService::invokeMethod(WindowId id, std::string method,
                                                                     runtime::Value arguments) {
  ui_engine::MultiWindow* plugin = plugin_();
  if (plugin == nullptr) co_return runtime::Reply::error("-1", "no multi-window plug-in");
  co_return co_await plugin->invoke_method(id, std::move(method), std::move(arguments));
}

std::vector<WindowId> EngineMultiWindowService::subWindowIds() {
  ui_engine::MultiWindow* plugin = plugin_();
  return plugin ? plugin->sub_window_ids() : std::vector<WindowId>();
}

std::unique_ptr<WindowHandle> EngineMultiWindowService::controller(WindowId id) {
  ui_engine::MultiWindow* plugin = plugin_();
  if (plugin == nullptr) return nullptr;
  std::optional<ui_engine::WindowController> found = plugin->controller(id);
  if (!found) return nullptr;
  return controller_handle(std::move(*found));
}

void EngineMultiWindowService::setMethodHandler(Handler handler) {
  ui_engine::MultiWindow* plugin = plugin_();
  if (plugin == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  auto shared = std::make_shared<Handler>(std::move(handler));
  plugin->set_method_handler([shared, alive](const runtime::MethodCall& call, WindowId from,
                                             runtime::ReplySink reply) {
    if (alive.expired()) {
      reply.not_implemented();
      return;
    }
    // The handler's task answers when it ends; the sink keeps the caller waiting until then.
    runtime::start_detached(
        answer_call(shared, std::make_shared<const runtime::MethodCall>(call), from, std::move(reply)));
  });
}

std::vector<ScreenInfo> EngineScreenList::screens() {
  ui_engine::WindowSizePlugin* plugin = plugin_();
  if (plugin == nullptr) return {};
  std::vector<ScreenInfo> out;
  for (const ui_engine::ScreenDescription& screen : plugin->screens()) {
    auto edges = [](const QRect& r) {
      return ScreenRect{double(r.x()), double(r.y()), double(r.x() + r.width()), double(r.y() + r.height())};
    };
    out.push_back(ScreenInfo{edges(screen.frame), edges(screen.visible_frame), screen.scale_factor});
  }
  return out;
}

}  // namespace velmora::ui::utils
