#include "velmora/ui/common/widgets/control_actions.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/audit_dialogs.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common::widgets {

namespace {

// What the prompt holds between its redraws.
struct ConsentPrompt {
  bool remember = false;
  bool submitting = false;
  bool closed = false;
};

runtime::Task<bool> type_clipboard(std::weak_ptr<models::FFI> weak, std::function<std::optional<std::string>()> clipboardText) {
  auto session = weak.lock();
  if (!session || session->context().core() == nullptr) co_return false;
  const std::optional<std::string> text = clipboardText ? clipboardText() : std::nullopt;
  if (!text || text->empty()) co_return true;  // an empty clipboard sends nothing
  bridge::CoreFuture<void> typing = session->context().core()->sessionInputString(session->sessionId(), *text);
  auto typed = co_await typing;
  if (!typed) session->context().debug("sessionInputString failed: " + typed.error().message);
  co_return typed.has_value();
}

runtime::Task<void> agree(std::weak_ptr<models::FFI> weak, std::string peerId, std::shared_ptr<ConsentPrompt> state,
                          common::DialogControls<bool> controls, std::function<runtime::Task<bool>()> onContinue) {
  if (state->submitting || state->closed) co_return;
  state->submitting = true;
  controls.setState();
  bool done = true;
  if (onContinue) {
    runtime::Task<bool> continuing = onContinue();
    done = co_await continuing;
  }
  auto session = weak.lock();
  if (!session) co_return;
  if (!done) {
    session->context().debug("Failed to enable Wayland keyboard input consent: the clipboard text was not typed");
    state->submitting = false;
    if (!state->closed) controls.setState();
    co_return;
  }
  bool store_failed = false;
  if (state->remember) {
    bridge::ParlaneImpl* core = session->context().core();
    if (core == nullptr) {
      store_failed = true;
    } else {
      const std::string key = kWaylandKeyboardOption;
      const std::string value = common::bool2option(key, true, "", "");
      bridge::CoreFuture<void> storing = core->mainSetPeerOption(peerId, key, value);
      auto stored = co_await storing;
      if (!stored) {
        session->context().debug("Failed to persist Wayland keyboard input consent: " + stored.error().message);
        store_failed = true;
      }
    }
  }
  setWaylandKeyboardPromptSuppressedForConnection(*session, session->sessionId().text());
  if (!state->closed) {
    state->closed = true;
    controls.close(true);
  }
  if (state->remember && store_failed) showToast(session->context().dialogs.toasts, session->context().dialogs.tr("Failed"));
}

}  // namespace

WaylandKeyboardPromptSuppression& waylandKeyboardPromptSuppression(models::FFI& ffi) {
  runtime::ObjectRegistry& registry = ffi.context().registry;
  if (auto found = registry.find<WaylandKeyboardPromptSuppression>()) return *found;
  return *registry.put(std::make_shared<WaylandKeyboardPromptSuppression>());
}

bool isWaylandKeyboardPromptSuppressedForConnection(models::FFI& ffi, const std::string& sessionId) {
  return waylandKeyboardPromptSuppression(ffi).sessions.contains(sessionId);
}

void setWaylandKeyboardPromptSuppressedForConnection(models::FFI& ffi, const std::string& sessionId) {
  waylandKeyboardPromptSuppression(ffi).sessions.insert(sessionId);
}

void clearWaylandKeyboardPromptSuppressedForConnection(models::FFI& ffi, const std::string& sessionId) {
  waylandKeyboardPromptSuppression(ffi).sessions.erase(sessionId);
}

bool isWaylandPeer(const models::PeerInfo& pi) {
  return pi.platform == "Linux" && pi.platformAdditions.is_object() && pi.platformAdditions.value("is_wayland", false) == true;
}

bool persistedWaylandKeyboardConsent(bridge::ParlaneImpl& core, const std::string& peerId) {
  return core.mainGetPeerOptionSync(peerId, kWaylandKeyboardOption).value_or(std::string()) == "Y";
}

bool shouldShowWaylandKeyboardPrompt(bool persistedConsent, bool suppressed, bool isWayland) {
  if (!isWayland || persistedConsent) return false;
  return !suppressed;
}

void showWaylandKeyboardInputWarningDialog(std::shared_ptr<models::FFI> ffi, std::string peerId,
                                           std::function<runtime::Task<bool>()> onContinue) {
  auto state = std::make_shared<ConsentPrompt>();
  std::weak_ptr<models::FFI> weak = ffi;
  common::DialogEnvironment* e = &ffi->context().dialogs;
  auto shown = ffi->dialogManager().show<bool>(
      [e, weak, peerId, state, onContinue](common::DialogControls<bool>& controls) {
        auto cancel = [state, controls] {
          if (state->submitting || state->closed) return;
          state->closed = true;
          controls.close();
        };
        auto ok = [weak, peerId, state, controls, onContinue] {
          if (auto session = weak.lock()) session->context().run(agree(weak, peerId, state, controls, onContinue));
        };
        const bool busy = state->submitting;
        common::CustomAlertDialog d;
        common::ButtonNode why;
        why.label = e->tr("Why this happens");
        why.text_style = true;
        if (!busy) {
          why.on_pressed = [e] {
            if (!e->openUrl) {
              e->debug("Failed to open Wayland keyboard issue URL");
              return;
            }
            e->openUrl(kWaylandKeyboardHelpUrl);
          };
        }
        common::CheckboxNode remember;
        remember.label = e->tr("remember-wayland-keyboard-choice-tip");
        remember.value = state->remember;
        if (!busy) {
          remember.on_changed = [state, controls](std::optional<bool> on) {
            state->remember = on.value_or(false);
            if (!state->closed) controls.setState();
          };
        }
        d.content = common::column({common::msgboxContent(*e, "", "wayland-keyboard-input-disabled-tip",
                                                          "wayland-keyboard-input-consent-tip"),
                                    common::gap(6), why, remember});
        d.max_width = 500;
        d.actions = common::Nodes{common::dialogButton(*e, "Cancel", busy ? std::function<void()>() : cancel, {}, true),
                                  common::dialogButton(*e, "OK", busy ? std::function<void()>() : ok)};
        if (!busy) {
          d.onSubmit = ok;
          d.onCancel = cancel;
        }
        return d;
      },
      {.tag = std::nullopt, .clickMaskDismiss = false, .backDismiss = false});
  ffi->context().run([](runtime::Task<common::DialogResult<bool>> showing, std::shared_ptr<ConsentPrompt> s) -> runtime::Task<void> {
    (void)co_await showing;
    s->closed = true;
  }(std::move(shown), state));
}

runtime::Task<void> sendClipboardKeystrokesWithConsent(std::shared_ptr<models::FFI> ffi,
                                                       std::function<std::optional<std::string>()> clipboardText) {
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return;
  const std::string peer = ffi->id();
  const bool consent = persistedWaylandKeyboardConsent(*core, peer);
  const bool suppressed = isWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text());
  std::weak_ptr<models::FFI> weak = ffi;
  if (shouldShowWaylandKeyboardPrompt(consent, suppressed, isWaylandPeer(ffi->ffiModel().pi))) {
    showWaylandKeyboardInputWarningDialog(ffi, peer, [weak, clipboardText] { return type_clipboard(weak, clipboardText); });
    co_return;
  }
  runtime::Task<bool> typing = type_clipboard(weak, clipboardText);
  (void)co_await typing;
}

runtime::Task<void> resetWaylandKeyboardConsent(std::shared_ptr<models::FFI> ffi) {
  bridge::ParlaneImpl* core = ffi->context().core();
  bool stored = false;
  if (core != nullptr) {
    const std::string peer = ffi->id();
    const std::string key = kWaylandKeyboardOption;
    const std::string value = common::bool2option(key, false, "", "");
    bridge::CoreFuture<void> clearing = core->mainSetPeerOption(peer, key, value);
    auto cleared = co_await clearing;
    stored = cleared.has_value();
    if (!cleared) ffi->context().debug("Failed to clear persisted Wayland keyboard permission: " + cleared.error().message);
  }
  clearWaylandKeyboardPromptSuppressedForConnection(*ffi, ffi->sessionId().text());
  showToast(ffi->context().dialogs.toasts, ffi->context().dialogs.tr(stored ? "Successful" : "Failed"));
}

runtime::Task<void> auditNoteSteps(std::shared_ptr<models::FFI> ffi,
                                   std::function<runtime::Task<std::optional<bool>>()> loginDialog,
                                   std::function<void()> refreshCurrentUser) {
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return;
  if (core->mainGetLocalOption("access_token").value_or(std::string()).empty()) {
    if (!loginDialog) {
      ffi->context().debug("no login dialog in this window: the note needs an account");
      co_return;
    }
    std::weak_ptr<models::FFI> weak = ffi;
    runtime::Task<std::optional<bool>> asking = loginDialog();
    const std::optional<bool> logged_in = co_await asking;
    if (weak.expired() || logged_in != std::optional<bool>(true)) co_return;
    if (refreshCurrentUser) refreshCurrentUser();
  }
  showAuditDialog(ffi->context().dialogs, AuditSession{ffi->sessionId().text(), &ffi->dialogManager(), {}});
}

}  // namespace velmora::ui::common::widgets
