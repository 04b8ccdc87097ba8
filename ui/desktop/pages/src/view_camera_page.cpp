#include "velmora/ui/desktop/pages/view_camera_page.hpp"

#include "velmora/ui/common/msgbox.hpp"

namespace velmora::ui::desktop::pages {

namespace {

models::StartOptions camera_options(models::StartOptions options) {
  options.isViewCamera = true;
  return options;
}

}  // namespace

ViewCameraPage::ViewCameraPage(models::SessionContext& context, const std::string& screenName, std::string peerId,
                               models::StartOptions options, std::function<common::OverlayTarget*()> overlay,
                               models::PlatformFFI* frames, QWidget* parent, std::optional<std::string> sessionId)
    : SessionPage(context, screenName, std::move(peerId), camera_options(std::move(options)), std::move(overlay), frames,
                  parent, std::move(sessionId)) {
  // Once the page has been drawn: "Connecting..." until the peer answers (its information dismisses the session's
  // dialogs); its cancel closes the window's selected tab.
  std::weak_ptr<bool> alive = alive_;
  QMetaObject::invokeMethod(
      this,
      [this, alive] {
        if (alive.expired() || session().ffiModel().pi.infoReceived) return;
        common::DialogEnvironment* env = &sessionContext().dialogs;
        session().dialogManager().showLoading(
            env->tr("Connecting..."), [env] { (void)common::closeConnection(*env); }, env->isProduct(), env->translate);
      },
      Qt::QueuedConnection);
}

ViewCameraPage::~ViewCameraPage() { *alive_ = false; }

}  // namespace velmora::ui::desktop::pages
