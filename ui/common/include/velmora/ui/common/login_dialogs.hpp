#pragma once
// The dialogs with which a connection asks its user for credentials: the peer's connection password, an account of
// the remote computer, a two-factor code, a retry after a wrong password and the product's system login. Each sends
// its answer to the core through the session's login calls and then shows a busy dialog until the session's next
// event replaces it. Called by the session's message-box dispatcher on the session window's dialog manager.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The product's system-login prompt (the text of a "velmora-system-login" message box): the two legacy texts, or
// "Velmora system login v2:" followed by a JSON object, at most 20000 characters in all. Whatever else arrives is
// the unavailable prompt, which offers nothing but cancel.
struct VelmoraLoginChoice {
  std::string id;
  std::string label;
  friend bool operator==(const VelmoraLoginChoice&, const VelmoraLoginChoice&) = default;
};

struct VelmoraLoginPrompt {
  std::string mode = "unavailable";        // "password", "select", "unavailable", "legacy"
  bool failed = false;                     // the previous attempt was refused
  std::vector<VelmoraLoginChoice> choices;  // mode "select" only
  std::optional<std::string> selected;     // one of the choices' ids
  std::string reason;                      // the peer's refusal text, at most 600 characters
  // Device authorisation (mode "password" only): the JSON object {"nonce", "account", "identity"}.
  std::optional<std::string> device_json;
  std::string nonce;

  static inline const std::string kPrefix = "Velmora system login v2:";
  static inline const std::string kDeviceAccount = "@Velmora-device-v1:";
  static inline const std::string kAccountPrefix = "@Velmora-v2:";
  static VelmoraLoginPrompt parse(std::string_view text);
  std::string requestedAccount(const std::string& account) const;
  static std::string progressMessage(const std::string& account, const std::string& code);
  // The device map with "enroll": true after its three members: the password of a device authorisation.
  std::string deviceAnswer() const;
};

// What a submit of the form does: send `account` (the typed user name trimmed in mode "legacy", else the chosen
// account id) with the password, or show `error` and send nothing.
struct VelmoraLoginSubmission {
  bool send = false;
  std::string account;
  std::string error;
};
VelmoraLoginSubmission velmoraLoginSubmission(const VelmoraLoginPrompt& prompt, const std::string& typed_account,
                                              const std::optional<std::string>& selected, const std::string& password);

// Whether a device comparison code has the form "XXXX · XXXX · XXXX" (upper-case hexadecimal digits).
bool isVelmoraComparisonCode(std::string_view code);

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
