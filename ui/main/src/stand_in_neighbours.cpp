#include "velmora_ui/main/stand_in_neighbours.hpp"


#include "velmora_ui/desktop/pages/install_page.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "ui_engine/multi_window.hpp"
#include "ui_engine/window_manager.hpp"
#include "velmora_ui/consts/consts.hpp"

namespace velmora::ui::main {

QWidget* make_placeholder_page(const std::string& screen_name) {
  auto* page = new QWidget();
  page->setObjectName(QString::fromStdString(screen_name));
  auto* layout = new QVBoxLayout(page);
  auto* label = new QLabel(QString::fromStdString(screen_name), page);
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  label->setFont(font);
  layout->addWidget(label);
  return page;
}

runtime::Task<bool> StandInNeighbours::restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                                             std::optional<std::string> peerId,
                                                             std::optional<std::int64_t> display) {
  restores.push_back(Restore{type, windowId, std::move(peerId), display});
  co_return false;  // no saved position
}

std::string StandInNeighbours::getWindowName(std::optional<WindowType> overrideType) {
  const std::optional<WindowType> kind = overrideType ? overrideType : access_.current_window_type();
  const std::string name = access_.app_name();
  if (!kind) return name;
  switch (*kind) {
    case WindowType::FileTransfer: return "File Transfer - " + name;
    case WindowType::ViewCamera: return "View Camera - " + name;
    case WindowType::PortForward: return "Port Forward - " + name;
    case WindowType::RemoteDesktop: return "Remote Desktop - " + name;
    default: return name;
  }
}

runtime::Task<void> StandInNeighbours::windowOnTop(std::optional<std::int64_t> windowId) {
  if (!windowId) {
    if (ui_engine::WindowManagerPlugin* manager = access_.window_manager()) {
      if (manager->is_minimized()) manager->restore();
      manager->show();
      manager->focus();
    }
    co_await registerActiveWindow(0);
    co_return;
  }
  ui_engine::MultiWindow* multi = access_.multi_window();
  if (multi == nullptr) co_return;
  if (auto controller = multi->controller(*windowId)) {
    controller->focus();
    controller->show();
  }
}

QWidget* StandInNeighbours::desktopTabPage() {
  std::string screen = "DesktopHomePage";
  if (access_.app_name() == consts::kProductAppName) {
    bridge::ParlaneImpl* impl = access_.impl();
    const bool installed = impl != nullptr && impl->mainIsInstalled().value_or(false);
    screen = installed ? "VelmoraHome" : "VelmoraInstaller";
  }
  return make_placeholder_page(screen);
}

QWidget* StandInNeighbours::sessionScreen(WindowType type, const runtime::Value& launchMap) {
  last_launch_map = launchMap;
  const auto kind = sessionWindowKind(type);
  return make_placeholder_page(kind ? std::string(kind->root_screen) : std::string("Unknown"));
}

QWidget* StandInNeighbours::installPage() {
  if (access_.app_name() == consts::kProductAppName) {
    // The install page of the product holds the product's installer, which its own part brings.
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("InstallPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(make_placeholder_page("VelmoraInstaller"));
    return page;
  }
  auto window_manager = access_.window_manager;
  return desktop::pages::make_install_page(
      access_.impl(),
      [window_manager] {
        if (ui_engine::WindowManagerPlugin* manager = window_manager()) {
          manager->set_prevent_close(false);
          manager->close();
        }
      },
      {});
}

}  // namespace velmora::ui::main
