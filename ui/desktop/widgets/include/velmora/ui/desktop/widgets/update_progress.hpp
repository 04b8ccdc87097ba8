#pragma once
// The upstream update path's progress: starts the core's download, polls its progress every 300 ms, asks the core to
// unpack the disk image once the download is complete, and offers the restart into the new version; every failure
// ends in an error box with a way to download the release by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::widgets {

// The core's global events the progress listens to ("download-new-version", "extract-update-dmg"); registered
// under the event's own name, replacing an earlier handler (PlatformFFI.registerEventHandler).
class UpdateEvents {
 public:
  virtual ~UpdateEvents() = default;
  using Handler = std::function<void(const std::map<std::string, std::string>& event)>;
  virtual void listen(const std::string& event, Handler handler) = 0;
  virtual void unlisten(const std::string& event) = 0;
};

// One answer of the core's "download-data-" + id: "error:" and a reason, or a JSON object with "total_size",
// "downloaded_size" and "error". A size that is not a whole number of bytes from 0 up is left out.
struct DownloadData {
  std::optional<std::int64_t> total, downloaded;
  std::string error;                       // the core's failure ("error:" text or the "error" entry)
  std::optional<std::string> parse_error;  // the answer is no JSON object: why
};
DownloadData parse_download_data(std::string_view answer);

class UpdateProgress {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{300};

  struct Context {
    common::DialogEnvironment* env = nullptr;
    common::OverlayDialogManager* dialogs = nullptr;  // the window's session object without a session
    // Shared: the progress may outlive the window that made it (its last unlisten runs at its end).
    std::shared_ptr<UpdateEvents> events;
    std::string sessionId;                             // of that session object
    std::shared_ptr<runtime::Observable<bool>> extracting;  // shared with the download dialog
    std::function<void(const std::string& releasePageUrl)> retry;  // handleUpdate
    std::string appName;
    // Draws the bar again (after every progress read); none for no view.
    std::function<void()> redraw;
    // Runs a task the window owns (cancelled when the window goes); detached when none is given.
    std::function<void(runtime::Task<void>)> spawn;
  };

  UpdateProgress(Context context, std::string releasePageUrl, std::string downloadUrl);
  ~UpdateProgress();
  UpdateProgress(const UpdateProgress&) = delete;
  UpdateProgress& operator=(const UpdateProgress&) = delete;

  // Called when the view is first built.
  void start();
  // The stop-polling step (also the dialog's cancel hook).
  void stopPolling();
  // The view's redraw of the bar, when the view is made after the progress.
  void setRedraw(std::function<void()> redraw) { ctx_.redraw = std::move(redraw); }

  // The bar: none while unpacking (indeterminate), else 0 without a total, 1 for a total of 0, else the share.
  std::optional<double> value() const;
  const std::string& downloadId() const { return download_id_; }
  bool polling() const { return timer_.pending(); }
  int failedReads() const { return failed_reads_; }

 private:
  void on_download_started(const std::map<std::string, std::string>& event);
  void on_extracted(const std::map<std::string, std::string>& event);
  void read_progress();
  void fail(const std::string& error, bool unpacking = false);
  void show_restart_box();
  // `refused` hears the core's refusal of the step (none: the step's refusal is only the core's matter).
  void set_common(const std::string& key, const std::string& value,
                  std::function<void(const std::string&)> refused = {});
  void schedule_poll();

  Context ctx_;
  std::string release_page_url_, download_url_;
  std::string download_id_;
  std::optional<std::int64_t> total_;
  std::int64_t downloaded_ = 0;
  int failed_reads_ = 0;
  runtime::ScopedTimer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // a refusal that comes after the progress went is dropped
};

}  // namespace velmora::ui::desktop::widgets
