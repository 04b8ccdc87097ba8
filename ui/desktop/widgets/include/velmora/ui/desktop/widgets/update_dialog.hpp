#pragma once
// The download dialog of the upstream update path (handleUpdate): asks the core for the release's file, shows the
// progress of its download and preparation, and cancels it on request; and the window's core events as the
// progress listens to them.

#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/desktop/widgets/update_progress.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::models {
class PlatformFFI;
}

namespace velmora::ui::desktop::widgets {

// The core's global events of a window, reached through its event registry: each handler is registered under the
// event's own name, replacing an earlier one. An event's values are given as text (text values as they are,
// others in their JSON form).
class PlatformUpdateEvents final : public UpdateEvents {
 public:
  explicit PlatformUpdateEvents(models::PlatformFFI& ffi) : ffi_(&ffi) {}
  void listen(const std::string& event, Handler handler) override;
  void unlisten(const std::string& event) override;
  // The window's registry is going: later calls do nothing.
  void detach() { ffi_ = nullptr; }

 private:
  models::PlatformFFI* ffi_;
};

struct UpdateDialogContext {
  common::DialogEnvironment* env = nullptr;
  common::OverlayDialogManager* dialogs = nullptr;  // the main window's session object without a session
  std::shared_ptr<UpdateEvents> events;
  std::string sessionId;
  std::string appName;
  // Shared with the progress: true while the downloaded release is prepared for installation.
  std::shared_ptr<runtime::Observable<bool>> extracting = std::make_shared<runtime::Observable<bool>>(false);
  // Runs a task the window owns (cancelled when the window goes); detached when none is given.
  std::function<void(runtime::Task<void>)> spawn;
};

// The release file's download address: the release page's path segments "tag" become "download".
std::string download_address_of(const std::string& releasePageUrl);

// Shows the download dialog of the release at `releasePageUrl` (or the error box when the core names no file for
// it); returns once shown.
void handleUpdate(const UpdateDialogContext& context, const std::string& releasePageUrl);

}  // namespace velmora::ui::desktop::widgets
