#include "app/host_application.hpp"

#include <QObject>
#include <QVariant>
#include <algorithm>

namespace velmora::host {

HostApplication::HostApplication(HostOptions options)
    : options_(std::move(options)), core_(options_.core_library_path) {
  services_.main_queue = &main_queue_;
  services_.login_queue = &login_queue_;
  services_.network_queue = &network_queue_;
  services_.login_startup = &login_startup_;
  services_.software_update = [this]() -> VelmoraSoftwareUpdate& {
    if (!software_update_) software_update_ = std::make_unique<StandInSoftwareUpdate>(options_.build);
    return *software_update_;
  };
  services_.command_routing = &command_routing_;
  services_.network_check = &network_check_;
  services_.relative_mouse = &relative_mouse_;
  services_.audio = &audio_;
  services_.appearance = &appearance_;
  services_.bundle_identifier = [this] { return options_.bundle_identifier; };
  services_.terminate = [this](QWidget*) {
    terminate_requested_ = true;
    // exit() ends the loop unconditionally; Qt 6's quit() would be refused by a window that prevents closing.
    QCoreApplication::exit(0);
  };
  QApplication::setQuitOnLastWindowClosed(delegate_.application_should_terminate_after_last_window_closed());
}

HostApplication::~HostApplication() {
  main_window_.reset();
  services_.work_areas = nullptr;
}

void HostApplication::start() {
  if (main_window_) return;
  MainWindowDeps deps;
  deps.core = &core_;
  deps.ui_entry = options_.ui_entry;
  deps.launch_arguments = options_.launch_arguments;
  deps.services = &services_;
  // The repaint nudges and the product's drop view come with their own parts of the host; until then a window
  // gets neither, and the drop view's place is marked on the engine view.
  deps.install_repaint_nudges = [] {};
  deps.attach_product_drop_view = [](ui_engine::EngineView& view) {
    auto* marker = new QObject(&view);
    marker->setObjectName(QStringLiteral("VelmoraWindowDrop"));
  };
  main_window_ = std::make_unique<MainHostWindow>(std::move(deps));
  main_window_->setWindowTitle(QStringLiteral("Velmora"));
  main_window_->resize(1000, 700);
  main_window_->wake();
  main_window_->order_front();
  main_queue_.post([this] { delegate_.application_did_finish_launching(); });
}

void HostApplication::second_start(const std::vector<std::string>& arguments) {
  if (!main_window_) return;
  const std::vector<std::string>& own = options_.launch_arguments;
  const bool hub = own.empty() || (own[0] != "--cm" && std::find(own.begin(), own.end(), "--install") == own.end());
  if (arguments.empty()) delegate_.application_should_open_untitled_file();
  if (hub) {
    if (ui_engine::IncomingLinksPlugin* links = main_window_->incoming_links()) links->deliver({arguments});
    return;
  }
  if (ui_engine::WindowManagerPlugin* manager = main_window_->window_manager()) {
    manager->set_opacity(1);
    manager->show();
    manager->focus();
  }
}

int HostApplication::run() {
  start();
  return QApplication::exec();
}

}  // namespace velmora::host
