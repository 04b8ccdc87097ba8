#include "velmora/ui/main/launcher_window_services.hpp"

#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/main/window_shell.hpp"

namespace velmora::ui::main {

namespace {

class LauncherWindowServices final : public desktop::pages::WindowServices {
 public:
  explicit LauncherWindowServices(Launcher& launcher) : launcher_(launcher) {}

  runtime::UiInstance& ui() override { return launcher_.view().ui(); }
  runtime::Scheduler& scheduler() override { return launcher_.view().scheduler(); }
  runtime::Messenger& messenger() override { return launcher_.view().messenger(); }
  void log(const std::string& line) override { launcher_.write_log(line); }
  bridge::ParlaneImpl* core() override { return launcher_.bind(); }
  common::CommonHelpers& common() override { return launcher_.common(); }
  const common::ThemeData& theme() override { return launcher_.theme().activeTheme(); }
  common::views::WindowDialogs& dialogs() override { return launcher_.windowDialogs(); }
  models::SessionContext& sessionContext() override { return launcher_.sessionContext(); }
  models::PlatformFFI& frames() override { return launcher_.platform().platformFFI(); }
  std::optional<std::int64_t> windowId() override { return launcher_.globals().currentWindowId; }
  utils::ParlaneMultiWindowManager& manager() override { return launcher_.shell().manager; }
  utils::WindowGeometry& geometry() override { return launcher_.shell().geometry; }
  utils::StateGlobal& state() override { return launcher_.shell().state; }
  utils::ConnectHelper& connect() override { return launcher_.shell().connect; }
  utils::WakelockManager& wakelock() override { return launcher_.shell().wakelock; }
  desktop::widgets::DesktopTabWindow tabWindow() override { return launcher_.shell().tabWindow(); }
  std::string tabLabel(const std::string& peerId) override { return launcher_.shell().tabLabel(peerId); }
  desktop::widgets::DraggablePositions* draggablePositions() override {
    return launcher_.neighbours().draggablePositions();
  }
  runtime::Task<std::optional<bool>> loginDialog() override { return launcher_.neighbours().loginDialog(); }

 private:
  Launcher& launcher_;
};

}  // namespace

std::unique_ptr<desktop::pages::WindowServices> make_launcher_window_services(Launcher& launcher) {
  return std::make_unique<LauncherWindowServices>(launcher);
}

}  // namespace velmora::ui::main
