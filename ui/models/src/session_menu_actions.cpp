#include "velmora/ui/models/session_menu_actions.hpp"

#include <cmath>

#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

bool read_toggle(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId, const std::string& name) {
  return core.sessionGetToggleOptionSync(sessionId, name).value_or(false);
}

}  // namespace

runtime::Task<bool> toggleAndRead(bridge::ParlaneImpl& core, bridge::SessionId sessionId, std::string name) {
  auto toggling = core.sessionToggleOption(sessionId, name);
  (void)co_await toggling;
  co_return read_toggle(core, sessionId, name);
}

runtime::Task<bool> applyFollowCursorRuleOnBuild(bridge::ParlaneImpl& core, bridge::SessionId sessionId) {
  const bool show_was_off = !read_toggle(core, sessionId, "show-remote-cursor");
  if (show_was_off && read_toggle(core, sessionId, "follow-remote-cursor")) {
    runtime::Task<bool> showing = toggleAndRead(core, sessionId, "show-remote-cursor");
    (void)co_await showing;
  }
  co_return show_was_off;
}

runtime::Task<bool> switchFollowRemoteCursor(bridge::ParlaneImpl& core, bridge::SessionId sessionId,
                                             bool showRemoteCursorWasOff) {
  runtime::Task<bool> following = toggleAndRead(core, sessionId, "follow-remote-cursor");
  const bool follow = co_await following;
  if (showRemoteCursorWasOff && !read_toggle(core, sessionId, "show-remote-cursor")) {
    runtime::Task<bool> showing = toggleAndRead(core, sessionId, "show-remote-cursor");
    (void)co_await showing;
  }
  co_return follow;
}

runtime::Task<ShowMyCursorState> switchShowMyCursor(bridge::ParlaneImpl& core, bridge::SessionId sessionId) {
  ShowMyCursorState state;
  runtime::Task<bool> showing = toggleAndRead(core, sessionId, "show-my-cursor");
  state.showMyCursor = co_await showing;
  state.viewOnly = read_toggle(core, sessionId, "view-only");
  if (state.showMyCursor && !state.viewOnly) {
    runtime::Task<bool> locking = toggleAndRead(core, sessionId, "view-only");
    state.viewOnly = co_await locking;
  }
  co_return state;
}

runtime::Task<ShowMyCursorState> switchViewOnly(bridge::ParlaneImpl& core, bridge::SessionId sessionId) {
  const std::string name = "view-only";
  auto toggling = core.sessionToggleOption(sessionId, name);
  (void)co_await toggling;
  co_return ShowMyCursorState{read_toggle(core, sessionId, "show-my-cursor"), read_toggle(core, sessionId, "view-only")};
}

runtime::Task<bool> chooseCodec(bridge::ParlaneImpl& core, bridge::SessionId sessionId, std::string codec) {
  const std::string key = "codec-preference";
  auto storing = core.sessionPeerOption(sessionId, key, codec);
  auto stored = co_await storing;
  if (!stored) co_return false;
  runtime::start_detached(core.sessionChangePreferCodec(sessionId));
  co_return true;
}

runtime::Task<bool> switchTrueColor(bridge::ParlaneImpl& core, bridge::SessionId sessionId) {
  runtime::Task<bool> switching = toggleAndRead(core, sessionId, "i444");
  const bool on = co_await switching;
  runtime::start_detached(core.sessionChangePreferCodec(sessionId));
  co_return on;
}

runtime::Task<bool> switchBlockInput(bridge::ParlaneImpl& core, bridge::SessionId sessionId, bool blocked) {
  const std::string name = blocked ? "unblock-input" : "block-input";
  auto toggling = core.sessionToggleOption(sessionId, name);
  (void)co_await toggling;
  co_return !blocked;
}

runtime::Task<bool> osPasswordEntry(bridge::ParlaneImpl& core, bridge::SessionId sessionId, std::function<void()> openDialog) {
  const std::string key = "os-password";
  auto reading = core.sessionGetOption(sessionId, key);
  auto stored = co_await reading;
  const std::string password = stored && stored->has_value() ? **stored : std::string();
  if (password.empty()) {
    if (openDialog) openDialog();
    co_return false;
  }
  runtime::start_detached(core.sessionInputOsPassword(sessionId, password));
  co_return true;
}

runtime::Task<bool> changeResolution(bridge::ParlaneImpl& core, bridge::SessionId sessionId, int currentDisplay,
                                     int32_t width, int32_t height) {
  if (currentDisplay < 0) co_return false;
  auto changing = core.sessionChangeResolution(sessionId, currentDisplay, width, height);
  auto changed = co_await changing;
  co_return changed.has_value();
}

runtime::Task<void> chooseInputSource(FFI& ffi, std::string source) {
  SessionContext& context = ffi.context();
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr) co_return;
  const bridge::SessionId sessionId = ffi.sessionId();
  runtime::Task<void> storing = context.stateGlobal.setInputSource(core, sessionId, source);
  co_await storing;
  (void)core->sessionEnterOrLeave(sessionId, false);
  runtime::Task<void> choosing = ffi.ffiModel().checkDesktopKeyboardMode();
  co_await choosing;
  runtime::Task<void> reading = ffi.inputModel().updateKeyboardMode();
  co_await reading;
}

runtime::Task<bool> chooseViewStyle(FFI& ffi, std::string style) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr) co_return false;
  const bridge::SessionId sessionId = ffi.sessionId();
  auto storing = core->sessionSetViewStyle(sessionId, style);
  auto stored = co_await storing;
  if (!stored) co_return false;
  runtime::Task<void> reading = ffi.canvasModel().updateViewStyle();
  co_await reading;
  co_return true;
}

runtime::Task<bool> chooseScrollStyle(FFI& ffi, std::string style) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr) co_return false;
  const bridge::SessionId sessionId = ffi.sessionId();
  auto storing = core->sessionSetScrollStyle(sessionId, style);
  auto stored = co_await storing;
  if (!stored) co_return false;
  runtime::Task<void> reading = ffi.canvasModel().updateScrollStyle();
  co_await reading;
  co_return true;
}

runtime::Task<bool> chooseEdgeScrollThickness(FFI& ffi, double pixels) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr) co_return false;
  const int32_t value = static_cast<int32_t>(std::lround(pixels));
  const bridge::SessionId sessionId = ffi.sessionId();
  auto storing = core->sessionSetEdgeScrollEdgeThickness(sessionId, value);
  auto stored = co_await storing;
  if (!stored) co_return false;
  ffi.canvasModel().updateEdgeScrollEdgeThickness(value);
  co_return true;
}

runtime::Task<bool> applyCustomScale(FFI& ffi, int64_t percent) {
  SessionContext& context = ffi.context();
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr) co_return false;
  const bridge::SessionId sessionId = ffi.sessionId();
  const std::string value = std::to_string(clampCustomScalePercent(percent));
  const std::string key = "custom_scale_percent";
  auto storing = core->sessionSetUiOption(sessionId, key, value);
  auto stored = co_await storing;
  if (!stored) {
    context.debug("[CustomScale] Apply failed: " + stored.error().message);
    co_return false;
  }
  auto reading_style = core->sessionGetViewStyle(sessionId);
  auto style = co_await reading_style;
  if (!style || !style->has_value() || **style != "custom") {
    const std::string custom_style = "custom";
    auto storing_style = core->sessionSetViewStyle(sessionId, custom_style);
    auto custom = co_await storing_style;
    if (!custom) {
      context.debug("[CustomScale] Apply failed: " + custom.error().message);
      co_return false;
    }
  }
  runtime::Task<void> reading = ffi.canvasModel().updateViewStyle();
  co_await reading;
  co_return true;
}

bool reverseMouseWheel(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId) {
  auto own = core.sessionGetReverseMouseWheelSync(sessionId);
  if (own && own->has_value() && !(*own)->empty()) return **own == "Y";
  return core.mainGetUserDefaultOption("reverse_mouse_wheel").value_or(std::string()) == "Y";
}

runtime::Task<bool> switchReverseMouseWheel(bridge::ParlaneImpl& core, bridge::SessionId sessionId, bool reversed) {
  const std::string value = reversed ? "Y" : "N";
  auto storing = core.sessionSetReverseMouseWheel(sessionId, value);
  (void)co_await storing;
  co_return reverseMouseWheel(core, sessionId);
}

std::vector<NewConnectionEntry> newConnectionEntries(const std::function<std::string(const std::string&)>& tr) {
  auto t = [&tr](const std::string& key) { return tr ? tr(key) : key; };
  return {{NewConnectionKind::fileTransfer, t("Transfer file")},
          {NewConnectionKind::viewCamera, t("View camera")},
          {NewConnectionKind::terminal, t("Terminal") + " (beta)"},
          {NewConnectionKind::portForward, t("TCP tunneling")}};
}

std::optional<std::string> newConnectionToken(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId) {
  auto token = core.sessionGetConnToken(sessionId);
  if (!token || !token->has_value()) return std::nullopt;
  return **token;
}

void sendClipboardKeystrokes(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId,
                             const std::optional<std::string>& clipboardText) {
  if (!clipboardText || clipboardText->empty()) return;
  runtime::start_detached(core.sessionInputString(sessionId, *clipboardText));
}

}  // namespace velmora::ui::models
