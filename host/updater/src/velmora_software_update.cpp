/*
 * Drives a software update from the check through download and verification to opening the
 * installer, and keeps the phase, message and percentage that the user interface reads. The update
 * framework and the download task report back through callbacks, which move the phase on or ignore
 * news that no longer fits it. Slow work runs in the background on copies and posts its outcome to
 * the main queue, where the members are changed. Callbacks that may come late hold a weak
 * reference to a shared self pointer, which the destructor clears. Whether a failure is shown
 * depends on who asked: a manual check, a requested update or a timer.
 */
#include "velmora/host/updater/velmora_software_update.hpp"

#include <cmath>
#include <system_error>

#include "velmora/log/log.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {
namespace {

constexpr const char* kMessageStartFailed = "暂时无法检查更新";
constexpr const char* kMessageChecking = "正在检查更新";
constexpr const char* kMessageLatest = "当前已是最新版本";
constexpr const char* kMessageCheckError = "暂时无法检查更新，请稍后重试";
// The build is appended directly, hence the trailing space: build 120 reads "下载并更新至 Build 120".
constexpr const char* kMessageAvailablePrefix = "下载并更新至 Build ";
constexpr const char* kMessageDownloading = "正在下载完整安装包，当前连接保持。";
constexpr const char* kMessageVerifying = "正在校验安装包";
constexpr const char* kMessageInstalling = "请在安装器中完成更新；系统验证时输入管理员密码。";
constexpr const char* kMessageReady = "安装器已打开，点击可再次打开。已有连接由安装器确认后结束。";

// Moves `from` to `to`, copying when they lie on different file systems.
std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Any result other than the cross-device error is final, success included. Only that error leads
  // to the copy, and a source that cannot be removed afterwards does not count as a failure, since
  // the target is complete.
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error != std::errc::cross_device_link) return error;
  error.clear();
  std::filesystem::copy_file(from, to, error);
  if (error) return error;
  std::filesystem::remove(from, error);
  return {};
}

}  // namespace

VelmoraSoftwareUpdate::VelmoraSoftwareUpdate(SoftwareUpdateDeps deps) : deps_(std::move(deps)) {}

VelmoraSoftwareUpdate::~VelmoraSoftwareUpdate() {
  *self_ = nullptr;
  if (task_) task_->cancel();
}

std::string VelmoraSoftwareUpdate::current() const { return deps_.bundle.version.value_or(""); }

bool VelmoraSoftwareUpdate::phase_is(std::initializer_list<const char*> phases) const {
  for (const char* phase : phases) {
    if (phase_ == phase) return true;
  }
  return false;
}

void VelmoraSoftwareUpdate::set_phase(const char* phase, std::string message) {
  phase_ = phase;
  message_ = std::move(message);
}

void VelmoraSoftwareUpdate::start() {
  if (started_) return;
  // Set before the checks below, so a bundle that is refused once is not tried again. In that case
  // `updater_` stays empty: automatic checks do nothing, and a manual one ends in the check error.
  started_ = true;
  if (deps_.bundle.identifier != ui::consts::kProductBundleIdentifier) return;
  if (deps_.bundle.path != deps_.product_bundle_path) return;

  // Folders an earlier run left behind (an installer that was used, a download that never ended).
  if (auto caches = deps_.caches_folder()) {
    // The job takes the tools pointer and a copy of the folder, not `this`, because it may still
    // run after this object is gone.
    ToolRunner* tools = deps_.tools;
    deps_.background([tools, folder = *caches] { remove_abandoned_update_folders(folder, *tools); });
  }

  updater_ = deps_.framework(*this);
  if (auto started = updater_ ? updater_->start() : err(std::string("no update framework")); !started) {
    // Dropped so that later code needs one test for "no updater", whether it was never made or
    // failed to start.
    updater_.reset();
    message_ = kMessageStartFailed;
    return;
  }
  std::weak_ptr<VelmoraSoftwareUpdate*> weak = self_;
  first_check_ = ui::runtime::ScopedTimer(deps_.main_queue->post_after(kFirstCheckDelay, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->automatic_check();
  }));
  // A repeating timer: each firing checks and sets the next one.
  auto schedule = std::make_shared<std::function<void()>>();
  *schedule = [weak, schedule_ref = std::weak_ptr<std::function<void()>>(schedule)] {
    auto self = weak.lock();
    if (!self || !*self) return;
    VelmoraSoftwareUpdate& updater = **self;
    // Sets one firing only. The next is set from inside the callback after its check, so the chain
    // ends as soon as the object or the schedule is gone.
    updater.timer_ = ui::runtime::ScopedTimer(updater.deps_.main_queue->post_after(kCheckInterval, [weak, schedule_ref] {
      auto again = schedule_ref.lock();
      auto alive = weak.lock();
      if (!again || !alive || !*alive) return;
      (*alive)->automatic_check();
      (*again)();
    }));
  };
  // This member holds the lasting strong reference. The function refers to itself weakly, since a
  // strong capture would be a cycle that keeps it alive forever.
  schedule_ = schedule;
  (*schedule)();
}

void VelmoraSoftwareUpdate::automatic_check() {
  // Skips while a check, its short feedback or an update is under way. An available release or an
  // earlier update error does not stop the check.
  if (phase_is({kChecking, kLatest, kCheckError, kDownloading, kVerifying, kReady, kInstalling})) return;
  if (updater_ && !updater_->session_in_progress()) updater_->check_for_update_information();
}

ui::runtime::Value VelmoraSoftwareUpdate::state() {
  // Reading the state is enough to set the updater going; later calls return at once from start().
  start();
  return ui::runtime::Value::map({{"phase", phase_},
                         {"current", current()},
                         {"target", release_ ? std::to_string(release_->build()) : std::string()},
                         {"percent", static_cast<std::int64_t>(percent_)},
                         {"message", message_}});
}

void VelmoraSoftwareUpdate::check_manually() {
  start();
  if (manual_check_) return;
  if (phase_is({kDownloading, kVerifying, kReady, kInstalling})) return;
  feedback_dismissal_.cancel();
  // Kept for on_no_update_found(), which puts this pair back when an installer is still attached.
  before_check_ = {phase_, message_};
  manual_check_ = true;
  requested_ = false;
  set_phase(kChecking, kMessageChecking);
  if (!updater_) {
    finish_manual_check(false, true);
  } else if (!updater_->session_in_progress()) {
    updater_->check_for_update_information();
  }
}

void VelmoraSoftwareUpdate::activate() {
  start();
  // The phases left are an available release, an open installer, an error and the resting state.
  // What the click does then depends on what is held: an attached installer is opened again, a
  // known release is downloaded, and with neither a check begins.
  if (phase_is({kChecking, kLatest, kDownloading, kVerifying, kInstalling})) return;
  if (phase_ == kCheckError) {
    check_manually();
    return;
  }
  feedback_dismissal_.cancel();
  // Makes later failures visible, see fail(). The check started below when no release is known
  // clears it again, so finding a release does not start its download; that takes another
  // activation.
  requested_ = true;
  if (mounted_installer_) {
    open_installer(*mounted_installer_);
    return;
  }
  if (!release_) {
    check_manually();
    return;
  }
  start_download();
}

void VelmoraSoftwareUpdate::on_valid_update_found(const AppcastItem& item) {
  // A release found now must not replace the one being downloaded or installed, since progress and
  // verification are measured against it.
  if (phase_is({kDownloading, kVerifying, kReady, kInstalling})) return;
  auto release = VelmoraUpdateRelease::from_item(item, current(), deps_.update_host);
  if (!release) {
    fail(UpdateError::of(release.error()));
    return;
  }
  release_ = std::move(*release);
  // Sets the available phase for automatic checks too. The message is written afterwards because
  // this call leaves it alone.
  finish_manual_check(true, false);
  message_ = kMessageAvailablePrefix + item.version_string;
}

void VelmoraSoftwareUpdate::on_no_update_found() {
  // While the image is verified neither a task nor an installer is held, yet the update is under way.
  if (task_ || mounted_installer_ || phase_ == kVerifying) {
    if (!manual_check_) return;
    // The installer stays attached (or the download runs): the check ends where it began, from where
    // activate() opens the installer again.
    manual_check_ = false;
    feedback_dismissal_.cancel();
    if (before_check_.first == kCheckError || before_check_.first == kLatest) {
      // The check cut that short feedback off together with its dismissal: it ends as the dismissal would
      // have ended it, never in a feedback that no timer ends.
      end_feedback();
    } else {
      phase_ = before_check_.first;
      message_ = before_check_.second;
    }
    return;
  }
  // A release found earlier is no longer offered, so activate() will check again rather than
  // download it.
  release_.reset();
  if (manual_check_) {
    finish_manual_check(false, false);
  } else {
    set_phase(kCurrent, kMessageLatest);
  }
  requested_ = false;
}

void VelmoraSoftwareUpdate::on_check_aborted(const UpdateError& error) {
  // An automatic check asked before the user started the update can end while the update runs; its failure
  // is no failure of the update (manual checks are not started then).
  if (!manual_check_ && phase_is({kDownloading, kVerifying, kReady, kInstalling})) return;
  // A failed automatic check that nobody waits for leaves phase and message as they were.
  if (manual_check_ || requested_) fail(error);
}

void VelmoraSoftwareUpdate::finish_manual_check(bool found, bool failed) {
  // Remembered before the flag is cleared, because the code below still has to know who asked.
  const bool was_manual = manual_check_;
  manual_check_ = false;
  feedback_dismissal_.cancel();
  if (found) {
    phase_ = kAvailable;
    return;
  }
  // An automatic check that found nothing to offer gives no feedback and sets no timer.
  if (!was_manual) return;
  std::chrono::milliseconds delay = kLatestFeedback;
  if (failed) {
    set_phase(kCheckError, kMessageCheckError);
    delay = kCheckErrorFeedback;
  } else {
    set_phase(kLatest, kMessageLatest);
  }
  std::weak_ptr<VelmoraSoftwareUpdate*> weak = self_;
  feedback_dismissal_ = ui::runtime::ScopedTimer(deps_.main_queue->post_after(delay, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->end_feedback();
  }));
}

void VelmoraSoftwareUpdate::end_feedback() {
  // A known release outlives a failed check: after the error feedback it is offered again. After
  // "latest" there is none, because on_no_update_found() has already dropped it, and the phase
  // returns to current.
  if (release_) {
    set_phase(kAvailable, kMessageAvailablePrefix + std::to_string(release_->build()));
  } else {
    set_phase(kCurrent, "");
  }
  feedback_dismissal_ = ui::runtime::ScopedTimer();
}

void VelmoraSoftwareUpdate::fail(const UpdateError& error) {
  // A manual check shows its fixed error text for a while, and the description of `error` is not
  // used.
  if (manual_check_) {
    finish_manual_check(false, true);
    return;
  }
  // Without a request from the user the phase goes back to current, and only the message carries
  // the description.
  phase_ = requested_ ? kError : kCurrent;
  message_ = error.description();
}

// ---- download, verification, installer ----

void VelmoraSoftwareUpdate::start_download() {
  // Called with `release_` set, as activate() ensures. The folder of an earlier attempt goes
  // first, together with any installer attached from it.
  discard_folder();
  set_phase(kDownloading, kMessageDownloading);
  percent_ = 0;
  download_failed_ = false;
  DownloadOptions options;
  // Copied so that the redirect test does not reach into this object from the download session.
  const std::string host = deps_.update_host;
  options.follow_redirect = [host](std::string_view url) { return VelmoraUpdateRelease::permitted(url, host); };
  // The body arrives beside the folders it is moved into, so that the move is a rename.
  if (auto caches = deps_.caches_folder()) {
    std::error_code error;
    std::filesystem::create_directories(updates_folder(*caches), error);
    if (!error) options.temporary_folder = updates_folder(*caches);
  }
  // Used when there is no caches folder or it could not be created. The later move may then cross
  // file systems, which move_file() handles by copying.
  if (options.temporary_folder.empty()) options.temporary_folder = std::filesystem::temp_directory_path();
  session_ = deps_.downloads(options);
  task_ = session_->download(release_->url(), *this);
}

void VelmoraSoftwareUpdate::on_download_progress(DownloadTask& task, std::int64_t total_written) {
  // A task that has since been replaced or given up may still report; its news must not touch the
  // current download.
  if (&task != task_.get()) return;
  if (!release_) {
    task.cancel();
    return;
  }
  // More bytes than the release announces means a wrong file, so the download stops without
  // waiting for its end.
  if (total_written > release_->length()) {
    task.cancel();
    // The cancellation that follows is this failure; the completion does not report it again.
    download_failed_ = true;
    fail(UpdateError::of(UpdateFailure::kInvalidDownload));
    return;
  }
  const double share = static_cast<double>(total_written) / static_cast<double>(release_->length()) * 100.0;
  // Capped at 99 because the file is not yet in place: 199 of 200 bytes is 99.5 and gives 99, and
  // so do all 200. on_download_finished() sets 100 after the move.
  percent_ = std::min(99, static_cast<int>(std::floor(share)));
}

void VelmoraSoftwareUpdate::on_download_finished(DownloadTask& task, const std::filesystem::path& file) {
  if (&task != task_.get() || download_failed_) return;
  // A refusal here ends this download; its completion carries no error of its own.
  auto refuse = [this](const UpdateError& error) {
    download_failed_ = true;
    fail(error);
  };
  if (!release_) {
    refuse(UpdateError::of(UpdateFailure::kInvalidDownload));
    return;
  }
  const DownloadResponse& response = task.response();
  // The address is tested again where the redirects ended, and a status other than 200 is refused
  // even if a body arrived.
  if (response.status != 200 || response.final_url.empty() ||
      !VelmoraUpdateRelease::permitted(response.final_url, deps_.update_host)) {
    refuse(UpdateError::of(UpdateFailure::kInvalidDownload));
    return;
  }
  auto caches = deps_.caches_folder();
  if (!caches) {
    refuse(UpdateError::system(caches.error()));
    return;
  }
  auto folder = HeldFolder::create(updates_folder(*caches));
  if (!folder) {
    refuse(UpdateError::system(folder.error()));
    return;
  }
  folder_ = std::move(*folder);
  if (const std::error_code error = move_file(file, image_path())) {
    // Reported before the folder is discarded. `download_failed_` stays set until
    // on_download_completed() clears it.
    refuse(UpdateError::system(error.message()));
    discard_folder();
    return;
  }
  set_phase(kVerifying, kMessageVerifying);
  percent_ = 100;

  const std::string key = deps_.bundle.update_public_key.value_or("");
  std::weak_ptr<VelmoraSoftwareUpdate*> weak = self_;
  ui::runtime::Scheduler* main_queue = deps_.main_queue;
  ToolRunner* tools = deps_.tools;
  // Everything the job needs is copied in, so it reads no member while the main queue goes on
  // changing them, and it can outlast this object.
  deps_.background([weak, main_queue, tools, key, release = *release_, image = image_path(),
                    team = deps_.signing_team] {
    // A placeholder that both branches below overwrite. The installer is prepared only from an
    // image that passed verification.
    Result<std::filesystem::path, UpdateError> outcome = err(UpdateError::of(UpdateFailure::kInvalidDownload));
    if (auto verified = release.verify(image, key); !verified) {
      outcome = err(verified.error());
    } else {
      outcome = prepare_installer(image, release, *tools, team);
    }
    // The image file itself is not needed once it is attached (or refused).
    std::error_code ignored;
    // Only after success, when the folder has to stay for the installer. After a failure
    // discard_folder() removes the whole folder, image included.
    if (outcome) std::filesystem::remove(image, ignored);
    main_queue->post([weak, outcome = std::move(outcome)] {
      auto self = weak.lock();
      if (!self || !*self) return;
      VelmoraSoftwareUpdate& updater = **self;
      if (!outcome) {
        updater.fail(outcome.error());
        updater.discard_folder();
        return;
      }
      // Stored before opening, so that if the opening fails the next activate() tries this
      // installer again instead of downloading anew.
      updater.mounted_installer_ = *outcome;
      updater.phase_ = kReady;
      updater.open_installer(*outcome);
    });
  });
}

void VelmoraSoftwareUpdate::on_download_completed(DownloadTask& task, const std::optional<UpdateError>& error) {
  if (&task != task_.get()) return;
  // The task is still running this callback: it and its session go on a later turn.
  auto finished = std::make_shared<std::pair<std::unique_ptr<DownloadTask>, std::unique_ptr<DownloadSession>>>(
      std::move(task_), std::move(session_));
  if (finished->second) finished->second->finish_tasks_and_invalidate();
  deps_.main_queue->post([finished] { finished->first.reset(); });
  // Skips an error already reported by the progress or finish callback, such as the cancellation
  // after too many bytes. The flag is then cleared for the next download.
  if (error && !download_failed_) fail(*error);
  download_failed_ = false;
}

void VelmoraSoftwareUpdate::open_installer(const std::filesystem::path& app) {
  set_phase(kInstalling, kMessageInstalling);
  std::weak_ptr<VelmoraSoftwareUpdate*> weak = self_;
  ui::runtime::Scheduler* main_queue = deps_.main_queue;
  deps_.workspace->open_application(app, [weak, main_queue](std::optional<std::string> error) {
    // The members are touched only after this hop to the main queue, whichever thread the callback
    // arrives on.
    main_queue->post([weak, error = std::move(error)] {
      auto self = weak.lock();
      if (!self || !*self) return;
      VelmoraSoftwareUpdate& updater = **self;
      if (error) {
        // The attached installer is kept, so the user can try to open it again.
        updater.fail(UpdateError::system(*error));
      } else {
        updater.set_phase(kReady, kMessageReady);
      }
    });
  });
}

void VelmoraSoftwareUpdate::discard_folder() {
  if (!folder_) return;
  // Forgotten before the removal starts, so activate() cannot open an application from a folder
  // that is being deleted.
  mounted_installer_.reset();
  ToolRunner* tools = deps_.tools;
  // Shared ownership keeps the held folder alive until the background job has removed it, while
  // `folder_` is free for a new download at once.
  auto folder = std::make_shared<HeldFolder>(std::move(*folder_));
  folder_.reset();
  deps_.background([folder, tools] { remove_update_folder(folder->path(), *tools); });
}

}  // namespace velmora::host
