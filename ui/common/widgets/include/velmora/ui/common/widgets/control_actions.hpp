#pragma once
// Two control-menu actions with steps of their own. The audit note: with no account logged in the login dialog
// comes first, and the note dialog only after a login. Typing the clipboard into a Wayland desktop: the remote side
// must agree to keyboard input from outside, so a consent prompt comes first unless the peer's consent is stored
// or was given in this session; the window keeps the sessions it is not shown again for, and the control menu
// offers to reset the choice. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::models {
class FFI;
struct PeerInfo;
}  // namespace velmora::ui::models

namespace velmora::ui::common::widgets {

inline constexpr const char* kWaylandKeyboardOption = "allow-wayland-keyboard";
// Where "Why this happens" leads; the product's help site is not settled, so the address is one that names no
// real host.
inline constexpr const char* kWaylandKeyboardHelpUrl = "https://help.velmora.invalid/wayland-keyboard-input";

// The sessions of one window (by session id text) for which the prompt is not shown again.
struct WaylandKeyboardPromptSuppression {
  std::set<std::string> sessions;
};
WaylandKeyboardPromptSuppression& waylandKeyboardPromptSuppression(models::FFI& ffi);
bool isWaylandKeyboardPromptSuppressedForConnection(models::FFI& ffi, const std::string& sessionId);
void setWaylandKeyboardPromptSuppressedForConnection(models::FFI& ffi, const std::string& sessionId);
void clearWaylandKeyboardPromptSuppressedForConnection(models::FFI& ffi, const std::string& sessionId);

bool isWaylandPeer(const models::PeerInfo& pi);
// The consent stored for the peer ("Y" only).
bool persistedWaylandKeyboardConsent(bridge::ParlaneImpl& core, const std::string& peerId);
bool shouldShowWaylandKeyboardPrompt(bool persistedConsent, bool suppressed, bool isWaylandPeer);

// The prompt; `onContinue` runs on OK and answers whether it succeeded (a failure keeps the prompt open).
void showWaylandKeyboardInputWarningDialog(std::shared_ptr<models::FFI> ffi, std::string peerId,
                                           std::function<runtime::Task<bool>()> onContinue);
// "Send clipboard keystrokes": the prompt first when it is due, else the clipboard text typed at once.
runtime::Task<void> sendClipboardKeystrokesWithConsent(std::shared_ptr<models::FFI> ffi,
                                                       std::function<std::optional<std::string>()> clipboardText);
// The reset row: the stored consent cleared and the session prompted again.
runtime::Task<void> resetWaylandKeyboardConsent(std::shared_ptr<models::FFI> ffi);

// The audit note: a login first when the local option "access_token" is empty (stops unless it answers true;
// after a login `refreshCurrentUser`), then the note dialog of the session.
runtime::Task<void> auditNoteSteps(std::shared_ptr<models::FFI> ffi,
                                   std::function<runtime::Task<std::optional<bool>>()> loginDialog,
                                   std::function<void()> refreshCurrentUser);

}  // namespace velmora::ui::common::widgets
