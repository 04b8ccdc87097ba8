#pragma once
// The window services on the UI engine's plug-ins: the multi-window plug-in (sub-windows and their controllers,
// window methods), the window-manager plug-in (the engine's own window) and the window-size plug-in (screens).
// The plug-ins are looked up at each use, so a window whose host registered none answers neutral values.

#include <functional>

#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/utils/window_service.hpp"

namespace velmora::platform::ui_engine {
class WindowSizePlugin;
}  // namespace velmora::platform::ui_engine

namespace velmora::ui::utils {

// The window-manager plug-in's window (the main, manager and installer windows).
std::unique_ptr<WindowHandle> own_window_handle(
    std::function<velmora::platform::ui_engine::WindowManagerPlugin*()> manager);
// A sub-window's controller of the multi-window plug-in.
std::unique_ptr<WindowHandle> controller_handle(velmora::platform::ui_engine::WindowController controller);

class EngineMultiWindowService final : public MultiWindowService {
 public:
  EngineMultiWindowService(runtime::Scheduler&, std::function<velmora::platform::ui_engine::MultiWindow*()> plugin)
      : plugin_(std::move(plugin)) {}

  runtime::Task<std::optional<WindowId>> createWindow(std::string text) override;
  runtime::Task<runtime::Reply> invokeMethod(WindowId id, std::string method, runtime::Value arguments) override;
  std::vector<WindowId> subWindowIds() override;
  std::unique_ptr<WindowHandle> controller(WindowId id) override;
  void setMethodHandler(Handler handler) override;

 private:
  std::function<velmora::platform::ui_engine::MultiWindow*()> plugin_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~EngineMultiWindowService() override { *alive_ = false; }
};

class EngineScreenList final : public ScreenList {
 public:
  explicit EngineScreenList(std::function<velmora::platform::ui_engine::WindowSizePlugin*()> plugin)
      : plugin_(std::move(plugin)) {}
  std::vector<ScreenInfo> screens() override;

 private:
  std::function<velmora::platform::ui_engine::WindowSizePlugin*()> plugin_;
};

}  // namespace velmora::ui::utils
