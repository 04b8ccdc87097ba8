#pragma once
// Notes on a connection's audit record: the note dialog of the session toolbar (the note goes through the core), and
// the note asked for at the end of a connection (it goes to the account server), which also stands in for the close
// confirmation and for a connection's error box, and tells its caller whether the closing was cancelled.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// The session a note belongs to: its id, its window's dialog manager, and its reconnect.
struct AuditSession {
  std::string sessionId;
  OverlayDialogManager* dialogManager = nullptr;
  std::function<void(OverlayDialogManager&, const std::string& sessionId, bool forceRelay)> reconnect;
};

inline constexpr int kMaxNoteLength = 256;
inline constexpr std::chrono::seconds kAuditSaveTimeout{6};

// The note field of both dialogs: Enter adds a line break at the selection start, Esc runs onEscape.
Node buildNoteTextField(const std::shared_ptr<TextController>& controller, std::function<void()> onEscape,
                        const DialogEnvironment& env);
// Inserts a line break at the start of the selection (a selected range stays) and puts the cursor behind it.
TextEditingValue insert_line_break(const TextEditingValue& value);

void showAuditDialog(DialogEnvironment& env, const AuditSession& session);
bool allowAskForNoteAtEndOfConnection(DialogEnvironment& env, const AuditSession* session, bool closing);
struct ConnEndMessage {
  std::string type, title, text;
};
// True when the user kept the connection (closing cancelled).
runtime::Task<bool> showConnEndAuditDialogCloseCanceled(DialogEnvironment& env, AuditSession session,
                                                        std::optional<ConnEndMessage> message = std::nullopt);
void clientClose(DialogEnvironment& env, AuditSession session);

// The audit update: PUT of {"guid", "note"} with the bearer token to the configured API server; every failure is
// only logged. The URL is the API server followed by "/api/audit" (the account server's endpoint: the GUID travels
// in the body); the token is sent only to an API server that names http or https.
runtime::Task<void> updateAuditNoteByGuid(DialogEnvironment& env, std::string guid, std::string note);
std::string audit_url(const std::string& api_server);

}  // namespace velmora::ui::common
