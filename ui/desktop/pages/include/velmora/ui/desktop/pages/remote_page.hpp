#pragma once
// The page of one remote-desktop tab: the session page with the remote screen's keyboard. Its keyboard context
// decides when the session holds the keyboard, the product's Command-key route follows it, and in the product a
// local input method's finished text goes to the remote side.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>

#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/models/command_route.hpp"

namespace velmora::ui::desktop::pages {

class SessionKeyboardHost;

class RemotePage final : public SessionPage {
 public:
  RemotePage(models::SessionContext& context, const std::string& screenName, std::string peerId,
             models::StartOptions options, std::function<common::OverlayTarget*()> overlay,
             models::PlatformFFI* frames = nullptr, QWidget* parent = nullptr,
             std::optional<std::string> sessionId = std::nullopt);
  ~RemotePage() override;

  KeyboardContext* keyboardContext() const override;
  // Before a product tab drag: the keyboard and the Command-key route let go until the user comes back.
  void pauseMacOSInputForTabDrag();
  // Before the session goes to another window: the keyboard and the Command-key route let go for good.
  void releaseMacOSInputForTabTransfer();
  // The page's window moved, was resized, maximised or restored (the tab host watches it): while relative mouse
  // mode is on, the locked pointer is re-centred once the window has been still for 100 ms.
  void windowGeometryChanged();
  // Whether a pointer-lock centre update waits for the window to settle.
  bool pointerLockCenterPending() const { return pointer_lock_debounce_.isActive(); }

 protected:
  void pointerCrossedScreen(bool over) override;
  void syncKeyboardRoute() override;

 private:
  // A Linux peer on Wayland is driven in the keyboard mode "map" where the session supports it: set once the peer
  // information has come (tried again at its next arrival when the core failed).
  void normalizeWaylandKeyboardModeIfNeeded();
  void cancelPointerLockCenterDebounce() { pointer_lock_debounce_.stop(); }

  // The product's Command-key route while the remote screen holds the keyboard.
  std::unique_ptr<models::CommandRoute> command_route_;
  // Whether the session holds the keyboard; goes before the route and the view.
  std::unique_ptr<SessionKeyboardHost> keyboard_;
  runtime::Subscription text_input_changes_;  // the product's text input follows the session's permissions
  runtime::Subscription peer_info_;           // the Wayland keyboard mode follows the peer information
  QTimer pointer_lock_debounce_;
  bool wayland_normalised_ = false;
  bool wayland_normalising_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
