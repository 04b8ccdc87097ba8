#pragma once
// The page of one camera-view tab: the session page of a camera session, whose picture is only watched (no key,
// pointer or touch of it reaches the remote side).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/desktop/pages/session_page.hpp"

namespace velmora::ui::desktop::pages {

class ViewCameraPage final : public SessionPage {
 public:
  // The session is a camera view whatever `options` say.
  ViewCameraPage(models::SessionContext& context, const std::string& screenName, std::string peerId,
                 models::StartOptions options, std::function<common::OverlayTarget*()> overlay,
                 models::PlatformFFI* frames = nullptr, QWidget* parent = nullptr,
                 std::optional<std::string> sessionId = std::nullopt);
  ~ViewCameraPage() override;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
