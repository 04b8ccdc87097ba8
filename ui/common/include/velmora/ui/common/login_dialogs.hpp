#pragma once
// The dialogs with which a connection asks its user for credentials: the peer's connection password, an account of
// the remote computer, a two-factor code, a retry after a wrong password and the product's system login. Each sends
// its answer to the core through the session's login calls and then shows a busy dialog until the session's next
// event replaces it. Called by the session's message-box dispatcher on the session window's dialog manager.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

runtime::Task<void> enterPasswordDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager);
runtime::Task<void> enterUserLoginDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager);
runtime::Task<void> enterUserLoginAndPasswordDialog(DialogEnvironment& env, std::string sessionId,
                                                    OverlayDialogManager& manager);

struct ConnectDialogFields {
  std::shared_ptr<TextController> osUsername, osPassword, password;  // each may be absent
  std::optional<std::string> osAccountDescTip;
};
runtime::Task<void> connectDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager,
                                  ConnectDialogFields fields);

runtime::Task<void> enter2FaDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager);
void wrongPasswordDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager,
                         std::string type, std::string title, std::string text);

// The product's system-login prompt (the text of a "velmora-system-login" message box).
struct VelmoraLoginPrompt {
  std::string mode;                 // "password", "select", "legacy", "unavailable"
  std::optional<std::string> device_json;  // the device block (a JSON object holding at least "nonce")
  std::string nonce;
  std::string message;
  static VelmoraLoginPrompt parse(std::string_view text);
  static inline const std::string kDeviceAccount = "@Velmora-device-v1:";
  std::string requestedAccount(const std::string& account) const;
  static std::string progressMessage(const std::string& account, const std::string& code);
};

// The form inside the system-login dialog: what its submit needs. The form's own view is the product home's
// (subsystem 10); this builds the default one (account choice, password, device authorisation, cancel).
struct VelmoraLoginForm {
  std::string peerId;
  VelmoraLoginPrompt prompt;
  std::function<void(const std::string& account, const std::string& password)> onSubmit;
  std::function<void()> onCancel;
};

// Completes once its dialog has closed.
runtime::Task<void> enterVelmoraLoginDialog(DialogEnvironment& env, std::string sessionId,
                                            OverlayDialogManager& manager, std::string text, std::string peerId);

// The busy dialog after a submission: its Cancel closes the connection.
void show_logging_in(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& text);

}  // namespace velmora::ui::common
