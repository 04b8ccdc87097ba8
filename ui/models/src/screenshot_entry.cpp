// The toolbar's "Take screenshot" entry of a session: whether it is offered, its text, and the take itself, which
// leaves the entry disabled until the core's "screenshot" answer (handled with the session's messages) or 30 s.

#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {
constexpr std::chrono::milliseconds kScreenshotAnswerLimit{30000};
}  // namespace

bool FfiModel::screenshotOffered() const {
  const ConnType type = connType();
  if (type != ConnType::defaultConn && type != ConnType::viewCamera) return false;
  auto ffi = parent();
  bridge::ParlaneImpl* core = context_.core();
  if (!ffi || core == nullptr) return false;
  auto supported = core->sessionGetCommonSync(ffi->sessionId());
  return supported && supported->has_value() && **supported == "true";
}

std::string FfiModel::screenshotLabel() const {
  if (takingScreenshot.get()) return context_.dialogs.tr("Taking screenshot") + " ...";
  return context_.dialogs.tr("Take screenshot");
}

void FfiModel::takeScreenshot() {
  if (takingScreenshot.get()) return;
  auto ffi = parent();
  bridge::ParlaneImpl* core = context_.core();
  if (!ffi || core == nullptr) return;
  if (pi.currentDisplay < 0) {
    // One picture of several screens shown together is not something the core takes.
    if (common::OverlayDialogManager* manager = dialogManager()) {
      common::msgBox(context_.dialogs, session_id_, "custom-nook-nocancel-hasclose", "Take screenshot",
                     "screenshot-merged-screen-not-supported-tip", "", *manager);
    }
    return;
  }
  takingScreenshot.set(true);
  std::weak_ptr<bool> alive = alive_;
  screenshot_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(kScreenshotAnswerLimit, [this, alive] {
    if (!alive.expired()) takingScreenshot.set(false);
  }));
  start([](bridge::CoreFuture<void> call, FfiModel* self, std::weak_ptr<bool> living) -> runtime::Task<void> {
    bridge::CoreResult<void> taken = co_await std::move(call);
    if (!taken && !living.expired()) self->log("screenshot not taken: " + taken.error().message);
  }(core->sessionTakeScreenshot(ffi->sessionId(), static_cast<std::size_t>(pi.currentDisplay)), this, alive));
}

}  // namespace velmora::ui::models
