#include "velmora/ui/desktop/pages/view_camera_page.hpp"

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
                  parent, std::move(sessionId)) {}

}  // namespace velmora::ui::desktop::pages
