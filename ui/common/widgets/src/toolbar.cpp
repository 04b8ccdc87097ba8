#include "velmora/ui/common/widgets/toolbar.hpp"

#include "velmora/ui/common/widgets/control_actions.hpp"

#include <algorithm>

#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/privacy_toggle_time.hpp"
#include "velmora/ui/models/quality_monitor_model.hpp"
#include "velmora/ui/models/recording_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"
#include "velmora/ui/models/session_menu_rules.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::common::widgets {

namespace {

std::string tr(models::FFI& ffi, const std::string& key) { return ffi.context().dialogs.tr(key); }

bool default_conn(models::FFI& ffi) { return ffi.connType() == models::ConnType::defaultConn; }

bool toggle_on(models::FFI& ffi, const std::string& key) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr) return false;
  auto value = core->sessionGetToggleOptionSync(ffi.sessionId(), key);
  return value && *value;
}

// A peer version at least `floor` (the core compares them); an unknown version is older than every floor.
bool version_at_least(models::FFI& ffi, const std::string& floor) {
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr || ffi.ffiModel().pi.version.empty()) return false;
  auto have = core->versionToNumber(ffi.ffiModel().pi.version);
  auto want = core->versionToNumber(floor);
  return have && want && *have >= *want;
}

runtime::Task<void> flip(std::shared_ptr<models::FFI> ffi, std::string key, std::function<void()> then) {
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return;
  bridge::CoreFuture<void> toggling = core->sessionToggleOption(ffi->sessionId(), key);
  (void)co_await std::move(toggling);
  if (then) then();
}

std::function<void(std::optional<bool>)> flipper(const std::shared_ptr<models::FFI>& ffi, std::string key,
                                                 std::function<void()> then = {}) {
  std::weak_ptr<models::FFI> weak = ffi;
  return [weak, key = std::move(key), then = std::move(then)](std::optional<bool> value) {
    auto session = weak.lock();
    if (!value || !session) return;
    session->context().run(flip(session, key, then));
  };
}

runtime::Task<std::optional<std::string>> read_text(bridge::CoreFuture<std::optional<std::string>> reading) {
  bridge::CoreResult<std::optional<std::string>> value = co_await std::move(reading);
  if (!value) co_return std::nullopt;
  co_return *value;
}

}  // namespace

bool permitted(models::FFI& ffi, const std::string& key) {
  const auto& map = ffi.ffiModel().permissions();
  const auto found = map.find(key);
  return found == map.end() || found->second;
}

bool allowDisplaySwitchInPrivacyMode(models::FFI& ffi, const std::string& implKey) {
  const models::PeerInfo& pi = ffi.ffiModel().pi;
  if (pi.platform == "Mac OS") return true;
  return pi.platform == "Windows" &&
         (implKey == "privacy_mode_impl_mag" || implKey == "privacy_mode_impl_exclude_from_capture") &&
         version_at_least(ffi, "1.4.8");
}

runtime::Task<std::vector<TRadioMenu>> toolbarViewStyle(std::shared_ptr<models::FFI> ffi) {
  std::vector<TRadioMenu> out;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return out;
  runtime::Task<std::optional<std::string>> reading = read_text(core->sessionGetViewStyle(ffi->sessionId()));
  const std::string group = (co_await reading).value_or(std::string());
  std::weak_ptr<models::FFI> weak = ffi;
  auto change = [weak](std::optional<std::string> value) {
    auto session = weak.lock();
    if (!value || !session) return;
    session->context().run(runtime::discard_value(models::chooseViewStyle(*session, *value)));
  };
  for (const auto& [label, value] : {std::pair{"Scale original", "original"}, std::pair{"Scale adaptive", "adaptive"},
                                     std::pair{"Scale custom", "custom"}}) {
    out.push_back({tr(*ffi, label), value, group, change});
  }
  co_return out;
}

runtime::Task<std::vector<TRadioMenu>> toolbarImageQuality(std::shared_ptr<models::FFI> ffi,
                                                           std::function<void()> customDialog) {
  std::vector<TRadioMenu> out;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return out;
  runtime::Task<std::optional<std::string>> reading = read_text(core->sessionGetImageQuality(ffi->sessionId()));
  const std::string group = (co_await reading).value_or(std::string());
  std::weak_ptr<models::FFI> weak = ffi;
  auto set = [weak](std::optional<std::string> value) {
    auto session = weak.lock();
    if (!value || !session || session->context().core() == nullptr) return;
    bridge::CoreFuture<void> setting = session->context().core()->sessionSetImageQuality(session->sessionId(), *value);
  };
  for (const auto& [label, value] : {std::pair{"Good image quality", "best"}, std::pair{"Balanced", "balanced"},
                                     std::pair{"Optimize reaction time", "low"}}) {
    out.push_back({tr(*ffi, label), value, group, set});
  }
  const bool product = ffi->context().isProduct();
  out.push_back({tr(*ffi, "Custom"), "custom", group, [set, product, customDialog](std::optional<std::string> value) {
                   if (!value) return;
                   // The product's panel decides whether the stored quality becomes "custom".
                   if (!product) set(value);
                   if (customDialog) customDialog();
                 }});
  co_return out;
}

runtime::Task<std::vector<TRadioMenu>> toolbarCodec(std::shared_ptr<models::FFI> ffi) {
  std::vector<TRadioMenu> out;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return out;
  bridge::CoreFuture<std::string> asking = core->sessionAlternativeCodecs(ffi->sessionId());
  bridge::CoreResult<std::string> codecs = co_await std::move(asking);
  runtime::Task<std::optional<std::string>> reading = read_text(core->sessionGetOption(ffi->sessionId(), "codec-preference"));
  const std::string preference = (co_await reading).value_or(std::string());
  if (!codecs) co_return out;
  const std::string stream = ffi->qualityMonitorModel().data().codecFormat.value_or(std::string());
  auto entries = models::codecMenu(*codecs, preference, stream, [&ffi](const std::string& line) { ffi->context().debug(line); });
  if (!entries) co_return out;
  std::weak_ptr<models::FFI> weak = ffi;
  for (const models::MenuEntry& entry : *entries) {
    out.push_back({entry.label, entry.key, preference, [weak](std::optional<std::string> value) {
                     auto session = weak.lock();
                     if (!value || !session || session->context().core() == nullptr) return;
                     session->context().run(runtime::discard_value(
                         models::chooseCodec(*session->context().core(), session->sessionId(), *value)));
                   }});
  }
  co_return out;
}

std::vector<TToggleMenu> toolbarDisplayToggle(std::shared_ptr<models::FFI> ffi) {
  std::vector<TToggleMenu> out;
  models::FFI& f = *ffi;
  std::weak_ptr<models::FFI> weak = ffi;
  out.push_back({tr(f, "Show quality monitor"), toggle_on(f, "show-quality-monitor"),
                 flipper(ffi, "show-quality-monitor", [weak] {
                   if (auto session = weak.lock()) {
                     session->context().run(runtime::discard_value(
                         session->qualityMonitorModel().checkShowQualityMonitor(session->sessionId().text())));
                   }
                 })});
  if (!default_conn(f)) return out;
  const bool view_only = f.ffiModel().viewOnly;
  if (permitted(f, "audio")) out.push_back({tr(f, "Mute"), toggle_on(f, "disable-audio"), flipper(ffi, "disable-audio")});
  if (f.ffiModel().keyboard() && permitted(f, "clipboard")) {
    out.push_back({tr(f, "Disable clipboard"), view_only || toggle_on(f, "disable-clipboard"),
                   view_only ? nullptr : flipper(ffi, "disable-clipboard")});
  }
  if (f.ffiModel().keyboard() && !f.ffiModel().isPeerAndroid()) {
    out.push_back({tr(f, "Lock after session end"), toggle_on(f, "lock-after-session-end"),
                   view_only ? nullptr : flipper(ffi, "lock-after-session-end")});
  }
  return out;
}

std::vector<TToggleMenu> toolbarKeyboardToggles(std::shared_ptr<models::FFI> ffi) {
  std::vector<TToggleMenu> out;
  models::FFI& f = *ffi;
  if (!f.ffiModel().keyboard()) return out;
  const bool view_only = f.ffiModel().viewOnly;
  const bool product = f.context().isProduct();
  if (f.ffiModel().pi.platform != "Mac OS") {
    out.push_back({tr(f, "Swap control-command key"), toggle_on(f, "allow_swap_key"),
                   view_only ? nullptr : flipper(ffi, "allow_swap_key")});
  }
  if (product) return out;
  if (default_conn(f) && !view_only && f.inputModel().isRelativeMouseModeSupported()) {
    std::weak_ptr<models::FFI> weak = ffi;
    // The item shows the model's flag whenever the menu opens: a refused switch leaves the flag, so the item shows
    // the old state again.
    out.push_back({tr(f, "Relative mouse mode"), f.inputModel().relativeMouseMode.get(),
                   [weak](std::optional<bool> value) {
                     auto session = weak.lock();
                     if (!value || !session) return;
                     session->inputModel().setRelativeMouseMode(*value);
                   }});
  }
  bridge::ParlaneImpl* core = f.context().core();
  if (core != nullptr) {
    std::weak_ptr<models::FFI> weak = ffi;
    const bool reversed = models::reverseMouseWheel(*core, f.sessionId());
    out.push_back({tr(f, "Reverse mouse wheel"), reversed,
                   view_only ? nullptr : std::function<void(std::optional<bool>)>([weak](std::optional<bool> value) {
                     auto session = weak.lock();
                     if (!value || !session || session->context().core() == nullptr) return;
                     session->context().run(runtime::discard_value(models::switchReverseMouseWheel(
                         *session->context().core(), session->sessionId(), *value)));
                   })});
  }
  out.push_back({tr(f, "swap-left-right-mouse"), toggle_on(f, "swap-left-right-mouse"),
                 view_only ? nullptr : flipper(ffi, "swap-left-right-mouse")});
  return out;
}

std::vector<TToggleMenu> toolbarPrivacyMode(std::shared_ptr<models::FFI> ffi) {
  std::vector<TToggleMenu> out;
  models::FFI& f = *ffi;
  auto state = models::PrivacyModeState::find(f.context().registry, f.id());
  const std::string active = state ? state->get() : std::string();
  const models::Json impls = f.ffiModel().pi.platformAdditions.is_object()
                                 ? f.ffiModel().pi.platformAdditions.value("supported_privacy_mode_impl", models::Json())
                                 : models::Json();
  const auto entries = models::privacyModeEntries(impls, !active.empty(), active, f.context().isProduct(),
                                                  [&f](const std::string& key) { return tr(f, key); });
  std::weak_ptr<models::FFI> weak = ffi;
  const bool allowed = permitted(f, "privacy_mode");
  for (const models::PrivacyModeEntry& entry : entries) {
    std::function<void(std::optional<bool>)> change;
    if (allowed) {
      change = [weak, entry](std::optional<bool> value) {
        auto session = weak.lock();
        if (!value || !session || session->context().core() == nullptr) return;
        bridge::ParlaneImpl* core = session->context().core();
        if (entry.viaToggleOption) {
          bridge::CoreFuture<void> toggling = core->sessionToggleOption(session->sessionId(), "privacy-mode");
        } else {
          bridge::CoreFuture<void> toggling = core->sessionTogglePrivacyMode(session->sessionId(), entry.implKey, entry.on);
        }
        models::PrivacyModeToggleTime::of(session->context().registry, session->context().scheduler).markNow();
      };
    }
    out.push_back({entry.label, entry.checked, change});
  }
  return out;
}

std::vector<TTextMenu> toolbarControls(std::shared_ptr<models::FFI> ffi, const ControlHooks& hooks) {
  std::vector<TTextMenu> out;
  models::FFI& f = *ffi;
  bridge::ParlaneImpl* core = f.context().core();
  if (core == nullptr) return out;
  const models::PeerInfo& pi = f.ffiModel().pi;
  const bool def = default_conn(f);
  const bool keyboard = f.ffiModel().keyboard();
  const bool view_only = f.ffiModel().viewOnly;
  const bridge::SessionId sid = f.sessionId();
  std::weak_ptr<models::FFI> weak = ffi;
  // The peer offers elevation (a Windows peer without secure attention, none running).
  if (def && keyboard && f.elevationModel().showRequestMenu()) {
    out.push_back({tr(f, "Request Elevation"), hooks.showRequestElevation});
  }
  if (def && keyboard) {
    auto editing = std::make_shared<bool>(false);
    TTextMenu item{tr(f, "OS Password"), nullptr, false, nullptr};
    auto show = hooks.showSetOsPassword;
    item.onPressed = [weak, show, editing] {
      if (*editing) {
        *editing = false;
        return;
      }
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      session->context().run(runtime::discard_value(models::osPasswordEntry(
          *session->context().core(), session->sessionId(), [show, editing] {
            if (show) show(true, [editing] { *editing = false; });
          })));
    };
    item.onEdit = [show, editing] {
      *editing = true;
      if (show) show(false, [editing] { *editing = false; });
    };
    out.push_back(std::move(item));
  }
  if (def && pi.platform != "Android" && keyboard) {
    auto clipboard = hooks.clipboardText;
    out.push_back({tr(f, "Send clipboard keystrokes"), [weak, clipboard] {
                     auto session = weak.lock();
                     if (!session || session->context().core() == nullptr) return;
                     session->context().run(sendClipboardKeystrokesWithConsent(session, clipboard));
                   }});
  }
  // The consent given for a Wayland desktop, stored or for this session, can be taken back.
  if (def && isWaylandPeer(pi) &&
      (persistedWaylandKeyboardConsent(*core, f.id()) || isWaylandKeyboardPromptSuppressedForConnection(f, sid.text()))) {
    out.push_back({tr(f, "wayland-keyboard-input-reset-choice-tip"), [weak] {
                     if (auto session = weak.lock()) session->context().run(resetWaylandKeyboardConsent(session));
                   }});
  }
  if (def) {
    auto connect = hooks.connect;
    for (const auto& [label, kind] : {std::pair{"Transfer file", "file"}, std::pair{"View camera", "camera"},
                                      std::pair{"Terminal", "terminal"}, std::pair{"TCP tunneling", "tunnel"}}) {
      std::string shown = tr(f, label);
      if (std::string(kind) == "terminal") shown += " (beta)";
      out.push_back({shown, [weak, connect, kind = std::string(kind)] {
                       auto session = weak.lock();
                       if (!session || !connect || session->context().core() == nullptr) return;
                       connect(kind, models::newConnectionToken(*session->context().core(), session->sessionId()));
                     }});
    }
    if (!core->isDisableAccount().value_or(false)) {
      auto login = hooks.loginDialog;
      auto refresh = hooks.refreshCurrentUser;
      out.push_back({tr(f, "Note"), [weak, login, refresh] {
                       if (auto session = weak.lock()) session->context().run(auditNoteSteps(session, login, refresh));
                     }});
    }
    out.push_back({"", nullptr, true});
  }
  auto send = [weak](bridge::CoreFuture<void> (bridge::ParlaneImpl::*call)(const bridge::SessionId&)) {
    return [weak, call] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> sent = (session->context().core()->*call)(session->sessionId());
    };
  };
  if (def && !view_only && keyboard && (pi.platform == "Linux" || pi.sasEnabled)) {
    out.push_back({tr(f, "Insert Ctrl + Alt + Del"), send(&bridge::ParlaneImpl::sessionCtrlAltDel)});
  }
  if (def && permitted(f, "restart") &&
      (pi.platform == "Linux" || pi.platform == "Windows" || pi.platform == "Mac OS")) {
    out.push_back({tr(f, "Restart remote device"), hooks.showRestart});
  }
  if (def && !view_only && keyboard) out.push_back({tr(f, "Insert Lock"), send(&bridge::ParlaneImpl::sessionLockScreen)});
  // Blocking the remote user's input (Windows): the label follows the peer's reported state, and a press turns the
  // state over at once without waiting for the peer.
  if (def && keyboard && permitted(f, "block_input") && pi.platform == "Windows") {
    auto state = models::BlockInputState::find(f.context().registry, f.id());
    const bool blocked = state && state->get();
    out.push_back({tr(f, std::string(blocked ? "Unb" : "B") + "lock user input"), [weak, blocked] {
                     auto session = weak.lock();
                     if (!session || session->context().core() == nullptr) return;
                     session->context().run(runtime::discard_value(
                         models::switchBlockInput(*session->context().core(), session->sessionId(), blocked)));
                     models::BlockInputState::set(session->context().registry, session->id(), !blocked);
                   }});
  }
  if (def && keyboard && pi.platform != "Android" && version_at_least(f, "1.2.0")) {
    auto count = core->peerGetSessionsCount(f.id(), static_cast<int32_t>(f.connType()));
    if (count && *count == 1) out.push_back({tr(f, "Switch Sides"), hooks.showSwitchSides});
  }
  if (!pi.version.empty()) {
    out.push_back({tr(f, "Refresh"), [weak] {
                     auto session = weak.lock();
                     if (!session || session->context().core() == nullptr) return;
                     const models::PeerInfo& peer = session->ffiModel().pi;
                     for (int32_t d : models::displaysToShow(peer.currentDisplay, peer.displayCount())) {
                       bridge::CoreFuture<void> refreshing =
                           session->context().core()->sessionRefresh(session->sessionId(), static_cast<std::size_t>(d));
                     }
                   }});
  }
  // Offered when the core can take one; pressed while one is being taken it does nothing.
  if (f.ffiModel().screenshotOffered()) {
    const bool taking = f.ffiModel().takingScreenshot.get();
    out.push_back({f.ffiModel().screenshotLabel(), taking ? std::function<void()>() : [weak] {
                     if (auto session = weak.lock()) session->ffiModel().takeScreenshot();
                   }});
  }
  return out;
}

}  // namespace velmora::ui::common::widgets

namespace velmora::ui::common::widgets {

namespace {

// Toggles a session option and answers its value afterwards.
runtime::Task<bool> toggle_and_read(std::shared_ptr<models::FFI> ffi, std::string key) {
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return false;
  bridge::CoreFuture<void> toggling = core->sessionToggleOption(ffi->sessionId(), key);
  (void)co_await std::move(toggling);
  co_return toggle_on(*ffi, key);
}

void set_show_cursor(models::FFI& ffi, bool on) { models::ShowRemoteCursorState::set(ffi.context().registry, ffi.id(), on); }
void set_cursor_lock(models::FFI& ffi, bool on) {
  models::ShowRemoteCursorLockState::set(ffi.context().registry, ffi.id(), on);
}

}  // namespace

runtime::Task<std::vector<TToggleMenu>> toolbarCursor(std::shared_ptr<models::FFI> ffi) {
  std::vector<TToggleMenu> out;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return out;
  models::FFI& f = *ffi;
  const models::PeerInfo& pi = f.ffiModel().pi;
  const bool wayland = pi.platformAdditions.is_object() && pi.platformAdditions.value("is_wayland", false) == true;
  const bool shown_by_peer = pi.platform != "Android" && !pi.cursorEmbedded() && !wayland;
  const bool multi_ui = core->sessionIsMultiUiSession(f.sessionId()).value_or(false);
  const bool view_only = f.ffiModel().viewOnly;
  std::weak_ptr<models::FFI> weak = ffi;
  runtime::Task<std::optional<std::string>> reading_style = read_text(core->sessionGetViewStyle(f.sessionId()));
  const std::string style = (co_await reading_style).value_or(std::string());

  std::optional<TToggleMenu> show_row, follow_row, window_row;
  if (shown_by_peer) {
    if (pi.currentDisplay == -1 || multi_ui) set_cursor_lock(f, false);
    const bool follow_offered = version_at_least(f, "1.2.4") && pi.displayCount() > 1 && pi.currentDisplay != -1 && !multi_ui;
    bool cursor_was_hidden = false;
    if (follow_offered) {
      const bool follow = toggle_on(f, "follow-remote-cursor");
      cursor_was_hidden = !toggle_on(f, "show-remote-cursor");
      // While following, the cursor must be shown: the show row is locked.
      set_cursor_lock(f, follow);
      if (follow && cursor_was_hidden) {
        runtime::Task<bool> showing = toggle_and_read(ffi, "show-remote-cursor");
        const bool now = co_await showing;
        set_show_cursor(f, now);
      }
      follow_row = TToggleMenu{tr(f, "Follow remote cursor"), follow,
                               [weak, cursor_was_hidden](std::optional<bool> value) {
                                 auto session = weak.lock();
                                 if (!value || !session) return;
                                 session->context().run([](std::shared_ptr<models::FFI> s, bool hidden) -> runtime::Task<void> {
                                   runtime::Task<bool> following = toggle_and_read(s, "follow-remote-cursor");
                                   const bool now = co_await following;
                                   set_cursor_lock(*s, now);
                                   if (hidden) {
                                     runtime::Task<bool> showing = toggle_and_read(s, "show-remote-cursor");
                                     const bool shown = co_await showing;
                                     set_show_cursor(*s, shown);
                                   }
                                 }(session, cursor_was_hidden));
                               }};
      window_row = TToggleMenu{tr(f, "Follow remote window focus"), toggle_on(f, "follow-remote-window"),
                               flipper(ffi, "follow-remote-window")};
    }
    auto shown_state = models::ShowRemoteCursorState::find(f.context().registry, f.id());
    auto lock_state = models::ShowRemoteCursorLockState::find(f.context().registry, f.id());
    const bool locked = lock_state && lock_state->get();
    show_row = TToggleMenu{tr(f, "Show remote cursor"), shown_state && shown_state->get(),
                           view_only || locked ? nullptr
                                               : std::function<void(std::optional<bool>)>([weak](std::optional<bool> value) {
                                                   auto session = weak.lock();
                                                   if (!value || !session) return;
                                                   session->context().run([](std::shared_ptr<models::FFI> s) -> runtime::Task<void> {
                                                     runtime::Task<bool> showing = toggle_and_read(s, "show-remote-cursor");
                                                     const bool now = co_await showing;
                                                     set_show_cursor(*s, now);
                                                   }(session));
                                                 })};
  }
  if (show_row) out.push_back(*show_row);
  if (follow_row) out.push_back(*follow_row);
  if (window_row) out.push_back(*window_row);
  if (!f.context().isProduct() && pi.platform != "Android" && style != "original") {
    out.push_back(TToggleMenu{tr(f, "Zoom cursor"), toggle_on(f, "zoom-cursor"), flipper(ffi, "zoom-cursor")});
  }
  co_return out;
}

bool showVirtualDisplayMenu(models::FFI& ffi) {
  const models::PeerInfo& pi = ffi.ffiModel().pi;
  return pi.platform == "Windows" && pi.isInstalled() && (pi.isParlaneIdd() || pi.isAmyuniIdd());
}

VirtualDisplayMenu virtualDisplayMenu(std::shared_ptr<models::FFI> ffi, std::function<void()> afterToggle) {
  VirtualDisplayMenu menu;
  models::FFI& f = *ffi;
  if (!showVirtualDisplayMenu(f)) return menu;
  const models::PeerInfo& pi = f.ffiModel().pi;
  auto privacy = models::PrivacyModeState::find(f.context().registry, f.id());
  bool enabled = !(privacy && !privacy->get().empty());
  if (f.context().isProduct()) {
    enabled = enabled && !f.ffiModel().viewOnly && permitted(f, "keyboard") && !f.closed();
  }
  std::weak_ptr<models::FFI> weak = ffi;
  auto request = [weak, afterToggle](int32_t index, bool on) {
    return [weak, afterToggle, index, on] {
      auto session = weak.lock();
      if (!session || session->context().core() == nullptr) return;
      bridge::CoreFuture<void> toggling = session->context().core()->sessionToggleVirtualDisplay(session->sessionId(), index, on);
      if (afterToggle) afterToggle();
    };
  };
  menu.plugOutAllLabel = tr(f, "Plug out all");
  if (pi.isParlaneIdd()) {
    menu.driver = VirtualDisplayMenu::Driver::parlane;
    const std::vector<int64_t> plugged = pi.ParlaneVirtualDisplays();
    for (int i = 1; i <= 4; ++i) {
      const bool on = std::find(plugged.begin(), plugged.end(), i) != plugged.end();
      std::function<void(std::optional<bool>)> change;
      if (enabled) {
        change = [request, i](std::optional<bool> value) {
          if (value) request(i, *value)();
        };
      }
      menu.displays.push_back(TToggleMenu{tr(f, "Virtual display") + " " + std::to_string(i), on, change});
    }
    if (enabled) menu.plugOutAll = request(-1, false);
    return menu;
  }
  menu.driver = VirtualDisplayMenu::Driver::amyuni;
  menu.count = pi.amyuniVirtualDisplayCount();
  if (enabled && menu.count != 0) menu.remove = request(0, false);
  if (enabled && menu.count != 4) menu.add = request(0, true);
  if (enabled && menu.count != 0) menu.plugOutAll = request(-1, false);
  return menu;
}

}  // namespace velmora::ui::common::widgets
