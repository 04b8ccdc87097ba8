#include "velmora/ui/common/audit_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

using bridge::SessionId;
using Controls = DialogControls<bool>;

constexpr int kKeyReturn = 0x01000004;  // Qt::Key_Return
constexpr int kKeyPadEnter = 0x01000005;  // Qt::Key_Enter
constexpr int kKeyEsc = 0x01000000;     // Qt::Key_Escape

struct EndState {
  std::shared_ptr<TextController> note = std::make_shared<TextController>();
  bool ask_again = true;
  bool fixed = false;
  bool busy = false;
  bool saved = false;
};

runtime::Task<void> save_note(DialogEnvironment* e, AuditSession session, std::shared_ptr<EndState> state) {
  const std::string note = state->note->text();
  bridge::ParlaneImpl* core = e->core();
  if (!note.empty() && core != nullptr) {
    const std::string guid = core->sessionGetAuditGuid(SessionId(session.sessionId)).value_or("");
    runtime::Completer<bool> finished(*e->scheduler);
    runtime::start_detached([](DialogEnvironment* env, std::string g, std::string n,
                               runtime::Completer<bool> done) -> runtime::Task<void> {
      co_await updateAuditNoteByGuid(*env, std::move(g), std::move(n));
      done.complete(true);
    }(e, guid, note, finished));
    runtime::ScopedTimer limit(e->scheduler->post_after(kAuditSaveTimeout, [finished] { finished.complete(false); }));
    // The request goes on after the time-out and may still log later.
    if (!co_await finished.task()) e->debug("updateAuditNoteByGuid timeout after 6s");
  }
  if (!state->fixed && core != nullptr) {
    // Stored as every Boolean option is: switched off, an ordinary build stores the empty value (the key's default).
    const bool custom = core->isCustomClient().value_or(false);
    const std::string value =
        bool2option("allow-ask-for-note", state->ask_again, custom ? "Y" : "", custom ? "N" : "");
    auto stored = co_await core->mainSetLocalOption("allow-ask-for-note", value);
    if (!stored) e->debug("storing allow-ask-for-note failed: " + stored.error().message);
  }
}

runtime::Task<void> save_then(DialogEnvironment* e, AuditSession session, std::shared_ptr<EndState> state,
                              Controls controls, bool result, std::optional<bool> reconnect_relay) {
  // The session (and its dialogs) may go while the note is saved: it is reconnected only while it is there.
  std::weak_ptr<bool> session_alive = session.dialogManager ? session.dialogManager->aliveToken() : std::weak_ptr<bool>();
  // While a save runs the button or key pressed now skips saving and does the rest of its work: Enter closes with
  // false, Retry and "Connect via relay" close with true and reconnect.
  if (!state->busy && !state->saved) {
    state->saved = true;
    state->busy = true;
    controls.setState();
    co_await save_note(e, session, state);
  }
  controls.close(result);
  if (reconnect_relay && session.reconnect && !session_alive.expired()) {
    session.reconnect(*session.dialogManager, session.sessionId, *reconnect_relay);
  }
}

}  // namespace

std::string audit_url(const std::string& api_server) { return api_server + "/api/audit"; }

TextEditingValue insert_line_break(const TextEditingValue& value) {
  const std::size_t at = std::min(std::min(value.selection_base, value.selection_extent), value.text.size());
  TextEditingValue out;
  out.text = value.text.substr(0, at) + "\n" + value.text.substr(at);
  out.selection_base = out.selection_extent = at + 1;
  return out;
}

Node buildNoteTextField(const std::shared_ptr<TextController>& controller, std::function<void()> onEscape,
                        const DialogEnvironment& env) {
  FieldNode field;
  field.controller = controller;
  field.kind = FieldKind::multi_line;
  field.min_lines = 5;
  field.max_lines = 0;
  field.max_length = kMaxNoteLength;
  field.hint = env.tr("input note here");
  field.autofocus = true;
  field.on_key = [controller, onEscape = std::move(onEscape)](int key, bool down) {
    if (key == kKeyReturn || key == kKeyPadEnter) {
      // The line break is a character of the note like any other: none beyond the limit.
      if (down && utf16_length(controller->text()) < kMaxNoteLength) {
        controller->setValue(insert_line_break(controller->value()));
      }
      return true;  // never reaches the dialog's submit
    }
    if (key == kKeyEsc) {
      if (down && onEscape) onEscape();
      return true;
    }
    return false;
  };
  return field;
}

void showAuditDialog(DialogEnvironment& env, const AuditSession& session) {
  bridge::ParlaneImpl* core = env.core();
  const std::string last = core != nullptr ? core->sessionGetLastAuditNote(SessionId(session.sessionId)).value_or("")
                                           : std::string();
  auto note = std::make_shared<TextController>(last);
  DialogEnvironment* e = &env;
  const std::string sessionId = session.sessionId;
  runtime::start_detached(session.dialogManager->show<bool>([e, note, sessionId](Controls& controls) {
    auto cancel = [controls] { controls.close(); };
    auto ok = [e, note, sessionId, controls] {
      if (bridge::ParlaneImpl* c = e->core()) runtime::start_detached(c->sessionSendNote(SessionId(sessionId), note->text()));
      controls.close(true);
    };
    CustomAlertDialog d;
    d.title = text(e->tr("Note"));
    BoxNode box;
    box.width = 250;
    box.height = 120;
    box.child.push_back(buildNoteTextField(note, cancel, *e));
    d.content = box;
    d.actions = Nodes{dialogButton(*e, "Cancel", cancel, {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = cancel;
    return d;
  }));
}

bool allowAskForNoteAtEndOfConnection(DialogEnvironment& env, const AuditSession* session, bool closing) {
  if (session == nullptr) return false;
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) return false;
  if (core->mainGetLocalOption("allow-ask-for-note").value_or("") != "Y") return false;
  const SessionId id(session->sessionId);
  if (core->sessionGetAuditServerSync(id, "conn").value_or("").empty()) return false;
  if (core->sessionGetAuditGuid(id).value_or("").empty()) return false;
  if (!core->sessionGetLastAuditNote(id).value_or("").empty()) return false;
  if (closing) return core->willSessionCloseCloseSession(id).value_or(false);
  return true;
}

runtime::Task<bool> showConnEndAuditDialogCloseCanceled(DialogEnvironment& env, AuditSession session,
                                                        std::optional<ConnEndMessage> message) {
  const bool confirmation = !message.has_value();
  if (!allowAskForNoteAtEndOfConnection(env, &session, confirmation)) co_return false;
  session.dialogManager->dismissAll();
  auto state = std::make_shared<EndState>();
  bridge::ParlaneImpl* core = env.core();
  state->ask_again = core->mainGetLocalOption("allow-ask-for-note").value_or("") == "Y";
  state->fixed = core->mainIsOptionFixed("allow-ask-for-note").value_or(false);
  DialogEnvironment* e = &env;
  auto shown = session.dialogManager->show<bool>([e, session, state, message](Controls& controls) {
    const std::string type = message ? message->type : std::string();
    auto cancel = [controls] { controls.close(true); };
    auto ok = [e, session, state, controls] {
      runtime::start_detached(save_then(e, session, state, controls, false, std::nullopt));
    };
    CustomAlertDialog d;
    Nodes content{message ? msgboxContent(*e, message->type, message->title, message->text)
                          : msgboxContent(*e, "info", "Close", "Are you sure to close the connection?")};
    BoxNode field_box;
    field_box.height = 120;
    field_box.child.push_back(buildNoteTextField(state->note, cancel, *e));
    content.push_back(field_box);
    if (!state->fixed) {
      CheckboxNode again;
      again.label = e->tr("note-at-conn-end-tip");
      again.value = state->ask_again;
      again.on_changed = [state, controls](std::optional<bool>) {
        state->ask_again = !state->ask_again;  // a tap anywhere on the row toggles it
        controls.setState();
      };
      content.push_back(again);
    }
    if (state->busy) content.push_back(ProgressNode{});
    BoxNode width;
    width.width = 350;
    width.child.push_back(column(std::move(content), 8));
    d.content = width;
    Nodes actions{dialogButton(*e, "OK", state->busy ? std::function<void()>() : std::function<void()>(ok))};
    if (type == "relay-hint" || type == "relay-hint2") {
      actions.push_back(dialogButton(*e, "Retry", [e, session, state, controls] {
        runtime::start_detached(save_then(e, session, state, controls, true, false));
      }));
    }
    if (type == "relay-hint2") {
      actions.push_back(dialogButton(*e, "Connect via relay", [e, session, state, controls] {
        runtime::start_detached(save_then(e, session, state, controls, true, true));
      }));
    }
    if (!message) actions.push_back(dialogButton(*e, "Cancel", state->busy ? std::function<void()>() : cancel, {}, true));
    d.actions = std::move(actions);
    d.onSubmit = [e, session, state, controls] {
      runtime::start_detached(save_then(e, session, state, controls, false, std::nullopt));
    };
    d.onCancel = cancel;
    return d;
  });
  auto result = co_await std::move(shown);
  co_return result && *result && **result;
}

runtime::Task<void> updateAuditNoteByGuid(DialogEnvironment& env, std::string guid, std::string note) {
  // The note is what the user typed for the audit log; the bearer token never reaches a log line.
  env.debug("Updating audit note for GUID: " + guid + ", note: " + note);
  bridge::ParlaneImpl* core = env.core();
  std::string api;
  if (core != nullptr) {
    auto server = co_await core->mainGetApiServer();
    if (server) api = *server;
  }
  if (api.empty()) {
    env.debug("API server is empty, cannot update audit note");
    co_return;
  }
  if (!api.starts_with("http://") && !api.starts_with("https://")) {
    env.debug("Error updating audit note: the API server names no http or https scheme");
    co_return;
  }
  if (!env.http) {
    env.debug("Error updating audit note: no HTTP service");
    co_return;
  }
  nlohmann::ordered_json body;
  body["guid"] = guid;
  body["note"] = note;
  HttpHeaders headers{{"Authorization", "Bearer " + env.accessToken()}, {"Content-Type", "application/json"}};
  auto response = co_await env.http("PUT", audit_url(api), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                    std::move(headers));
  if (!response) {
    env.debug("Error updating audit note: " + response.error());
  } else if (response->status == 200) {
    env.debug("Successfully updated audit note for GUID: " + guid);
  } else {
    env.debug("Failed to update audit note. Status: " + std::to_string(response->status) + ", Body: " + response->body);
  }
}

void clientClose(DialogEnvironment& env, AuditSession session) {
  if (allowAskForNoteAtEndOfConnection(env, &session, true)) {
    runtime::start_detached([](DialogEnvironment* e, AuditSession s) -> runtime::Task<void> {
      const bool kept = co_await showConnEndAuditDialogCloseCanceled(*e, s);
      if (!kept) {
        auto closed = closeConnection(*e);
        if (!closed) e->debug("closeConnection failed: " + closed.error());
      }
    }(&env, session));
    return;
  }
  msgBox(env, session.sessionId, "info", "Close", "Are you sure to close the connection?", "", *session.dialogManager);
}

}  // namespace velmora::ui::common
