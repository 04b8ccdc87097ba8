#pragma once
// The app's own updater. It runs only in the product build installed at its fixed place and shows no window: the
// user interface polls its state over the host channel and has one control that starts a check or an update.
// The update framework only reports whether the feed announces a valid update; every announcement is validated
// into a release, and the download, its verification, the image checks and the opening of the installer are
// the updater's own. Main thread only, apart from the image work, which runs on the background queue with
// copies and comes back through the main queue.
//
// Downloaded images are removed once they are refused or abandoned, and once the installer is attached only its
// mount point stays (for opening it again); folders and partial downloads left by an earlier run are removed at
// start.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/host/updater/update_installer.hpp"
#include "velmora/host/updater/update_release.hpp"
#include "velmora/host/channel/host_services.hpp"
#include "velmora/host/platform/bundle_info.hpp"
#include "velmora/host/platform/download_session.hpp"
#include "velmora/host/platform/tool_runner.hpp"
#include "velmora/host/platform/update_framework.hpp"
#include "velmora/host/platform/workspace.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

struct SoftwareUpdateDeps {
  ui::runtime::Scheduler* main_queue = nullptr;
  // Runs blocking work off the main thread (the image checks).
  std::function<void(std::function<void()>)> background;
  BundleInfo bundle;
  // Where the product must be installed for the updater to run ("/Applications/Velmora.app" below the
  // platform's root).
  std::filesystem::path product_bundle_path;
  std::string update_host;
  std::string signing_team;
  UpdateFrameworkFactory framework;
  DownloadSessionFactory downloads;
  ToolRunner* tools = nullptr;
  Workspace* workspace = nullptr;
  // The user's caches folder, created when missing; the error is the system's description.
  std::function<Result<std::filesystem::path, std::string>()> caches_folder;
};

class VelmoraSoftwareUpdate final : public SoftwareUpdateService,
                                    private UpdateFrameworkDelegate,
                                    private DownloadDelegate {
 public:
  explicit VelmoraSoftwareUpdate(SoftwareUpdateDeps deps);
  ~VelmoraSoftwareUpdate() override;

  // The three host-channel operations; each starts the updater first.
  ui::runtime::Value state() override;
  void check_manually() override;
  void activate() override;

  // The exact phase texts.
  static constexpr const char* kCurrent = "current";
  static constexpr const char* kChecking = "checking";
  static constexpr const char* kLatest = "latest";
  static constexpr const char* kCheckError = "checkError";
  static constexpr const char* kAvailable = "available";
  static constexpr const char* kDownloading = "downloading";
  static constexpr const char* kVerifying = "verifying";
  static constexpr const char* kReady = "ready";
  static constexpr const char* kInstalling = "installing";
  static constexpr const char* kError = "error";

  static constexpr std::chrono::milliseconds kFirstCheckDelay{3000};
  static constexpr std::chrono::milliseconds kCheckInterval{21'600'000};
  static constexpr std::chrono::milliseconds kLatestFeedback{2200};
  static constexpr std::chrono::milliseconds kCheckErrorFeedback{3000};

  // For tests.
  const std::string& phase() const { return phase_; }
  const std::string& message() const { return message_; }
  int percent() const { return percent_; }
  bool has_framework() const { return updater_ != nullptr; }
  const std::optional<VelmoraUpdateRelease>& release() const { return release_; }
  const std::optional<std::filesystem::path>& mounted_installer() const { return mounted_installer_; }

 private:
  void start();
  void automatic_check();
  void finish_manual_check(bool found, bool failed);
  // The end of a "latest" or "checkError" feedback: what the held release allows.
  void end_feedback();
  void fail(const UpdateError& error);
  std::string current() const;
  bool phase_is(std::initializer_list<const char*> phases) const;
  void set_phase(const char* phase, std::string message);

  // Update framework callbacks.
  void on_valid_update_found(const AppcastItem& item) override;
  void on_no_update_found() override;
  void on_check_aborted(const UpdateError& error) override;

  // Download, verification and the installer.
  void start_download();
  void on_download_progress(DownloadTask& task, std::int64_t total_written) override;
  void on_download_finished(DownloadTask& task, const std::filesystem::path& file) override;
  void on_download_completed(DownloadTask& task, const std::optional<UpdateError>& error) override;
  void open_installer(const std::filesystem::path& app);
  // Drops the folder of the image being worked on, removing it from disk.
  void discard_folder();
  std::filesystem::path image_path() const { return folder_->path() / kImageName; }

  SoftwareUpdateDeps deps_;
  std::unique_ptr<UpdateFramework> updater_;
  ui::runtime::ScopedTimer first_check_;
  ui::runtime::ScopedTimer timer_;
  std::optional<VelmoraUpdateRelease> release_;
  std::unique_ptr<DownloadSession> session_;
  std::unique_ptr<DownloadTask> task_;
  std::optional<std::filesystem::path> mounted_installer_;
  // The folder of the current download and, once attached, of the installer.
  std::optional<HeldFolder> folder_;
  std::string phase_ = kCurrent;
  int percent_ = 0;
  std::string message_;
  bool requested_ = false;
  bool started_ = false;
  bool manual_check_ = false;
  // What the state was when the manual check under way began.
  std::pair<std::string, std::string> before_check_;
  // The current download already ended in a failure of its own (its completion reports nothing more).
  bool download_failed_ = false;
  ui::runtime::ScopedTimer feedback_dismissal_;
  std::shared_ptr<std::function<void()>> schedule_;
  // Delayed work and the image checks hold the updater only through this.
  std::shared_ptr<VelmoraSoftwareUpdate*> self_ = std::make_shared<VelmoraSoftwareUpdate*>(this);
};

}  // namespace velmora::host
