#include "velmora/host/app/host_application.hpp"

#include <unistd.h>

#include <QObject>
#include <QStandardPaths>
#include <QVariant>

#include "velmora/host/app/held_folder.hpp"
#include "velmora/host/app/single_instance.hpp"
#include "velmora/host/platform/curl_download_session.hpp"
#include "velmora/host/platform/feed_update_framework.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/log/log.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

constexpr const char* kLogTarget = "velmora::host::application";

}  // namespace

HostApplication::HostApplication(HostOptions options)
    : options_(std::move(options)),
      core_(options_.core_library_path),
      x11_(X11Display::open()),
      pointer_(x11_.get()),
      keys_(x11_.get()),
      relative_mouse_(pointer_, main_queue_),
      command_routing_(keys_),
      window_rendering_(main_queue_),
      pasteboard_(x11_.get()),
      tools_(options_.tool_folder) {
  // The launch-agent file's Linux form: the desktop's autostart entry.
  login_startup_ = std::make_unique<VelmoraLoginStartup>(
      nullptr, std::make_unique<XdgAutostartEntry>(XdgAutostartEntry::config_home_from_environment()),
      options_.program, main_queue_);
  network_check_ = std::make_unique<VelmoraNetworkCheck>(dns_sd_, network_queue_, main_queue_, &new_probe_uuid);

  // Promised files of drops go to a folder of this process; what an ended process left is removed. The folder
  // above it lies in the temporary folder, which other users may write here: it is named for this user and
  // serves only as a private folder of this user.
  std::error_code no_temporary;
  const std::filesystem::path promises =
      promise_folder_parent(std::filesystem::temp_directory_path(no_temporary), ::geteuid());
  drop_context_.pasteboard = &pasteboard_;
  drop_context_.now = [this] { return main_queue_.now(); };
  auto folder = [&]() -> Result<HeldFolder, std::string> {
    VELMORA_TRY_VOID(own_private_folder(promises));
    for (const std::filesystem::path& stale : abandoned_folders(promises)) remove_folder_tree(stale);
    return HeldFolder::create(promises);
  }();
  if (folder) {
    drop_context_.promise_folder = folder->path();
    promise_folder_ = std::make_unique<HeldFolder>(std::move(*folder));
  } else {
    // Drops still work; promised files then find no folder (an empty path is never made), nothing is received
    // into a folder that is not ours.
    VELMORA_LOG_WARN(kLogTarget, "no folder for promised files: {}", folder.error());
    drop_context_.promise_folder.clear();
  }

  services_.main_queue = &main_queue_;
  services_.login_queue = &login_queue_;
  services_.network_queue = &network_queue_;
  services_.login_startup = login_startup_.get();
  services_.software_update = [this]() -> SoftwareUpdateService& {
    if (!software_update_) software_update_ = std::make_unique<VelmoraSoftwareUpdate>(software_update_deps());
    return *software_update_;
  };
  services_.command_routing = &command_routing_;
  services_.network_check = network_check_.get();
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
  software_update_.reset();
  // The pointer is free again before the process ends.
  relative_mouse_.disable();
  if (promise_folder_) {
    remove_folder_tree(promise_folder_->path());
    promise_folder_.reset();
  }
}

BundleInfo HostApplication::bundle_info() const {
  BundleInfo bundle;
  bundle.identifier = options_.bundle_identifier;
  bundle.path = options_.bundle_path;
  bundle.version = options_.build;
  bundle.update_public_key = options_.update_public_key;
  bundle.feed_url = options_.feed_url;
  return bundle;
}

SoftwareUpdateDeps HostApplication::software_update_deps() {
  SoftwareUpdateDeps deps;
  deps.main_queue = &main_queue_;
  deps.background = [this](std::function<void()> job) { image_queue_.post(std::move(job)); };
  deps.bundle = bundle_info();
  deps.product_bundle_path =
      velmora::paths::PlatformPaths(options_.platform_root).applications() / "Velmora.app";
  deps.update_host = options_.update.update_host;
  deps.signing_team = options_.update.signing_team;
  const CurlSettings network = options_.update.network;
  const BundleInfo bundle = deps.bundle;
  deps.framework = [this, bundle, network](UpdateFrameworkDelegate& delegate) -> std::unique_ptr<UpdateFramework> {
    return std::make_unique<FeedUpdateFramework>(bundle, network, main_queue_, delegate);
  };
  deps.downloads = [this, network](const DownloadOptions& download) -> std::unique_ptr<DownloadSession> {
    return std::make_unique<CurlDownloadSession>(download, network, main_queue_);
  };
  deps.tools = &tools_;
  deps.workspace = &workspace_;
  deps.caches_folder = []() -> Result<std::filesystem::path, std::string> {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (location.isEmpty()) return err(std::string("no caches folder"));
    const std::filesystem::path caches = location.toStdString();
    std::error_code error;
    std::filesystem::create_directories(caches, error);
    if (error) return err(caches.string() + ": " + error.message());
    return caches;
  };
  return deps;
}

void HostApplication::start() {
  if (main_window_) return;
  MainWindowDeps deps;
  deps.core = &core_;
  deps.ui_entry = options_.ui_entry;
  deps.launch_arguments = options_.launch_arguments;
  deps.services = &services_;
  deps.install_repaint_nudges = [this] { window_rendering_.install(services_.is_product_bundle()); };
  deps.attach_product_drop_view = [this](ui_engine::EngineView& view) {
    VelmoraWindowDrop::attach(view, drop_context_);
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
  const bool hub = SingleInstance::role_of(options_.launch_arguments) == "main";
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
