// Peer information and displays: FfiModel's handling of "peer_info", "sync_peer_info", "sync_platform_additions",
// "switch_display" and "follow_current_display", the display sizes the core is told, and the saved display.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/same_tab_display.hpp"

namespace velmora::ui::models {

namespace {

using bridge::SessionId;

std::optional<int> parse_display_index(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(text[0] == '-' ? -value : value);
}

bool inside(int index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }

std::optional<double> parse_real(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Rect> bounding_rect(const std::vector<Display>& displays, bool scaled) {
  if (displays.empty()) return std::nullopt;
  double left = std::numeric_limits<double>::max(), top = left;
  double right = std::numeric_limits<double>::lowest(), bottom = right;
  for (const Display& d : displays) {
    const double s = scaled && d.scale > 1.0 ? d.scale : 1.0;
    const double w = scaled ? std::trunc(static_cast<double>(d.width) / s) : static_cast<double>(d.width);
    const double h = scaled ? std::trunc(static_cast<double>(d.height) / s) : static_cast<double>(d.height);
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, d.x + w);
    bottom = std::max(bottom, d.y + h);
  }
  return Rect{left, top, right - left, bottom - top};
}

// What a "peer_info" event must hold for it to be applied at all, decoded before any of it is.
struct CheckedPeerInfo {
  int reportedDisplay = 0;
  std::optional<std::vector<Display>> displays;
  std::optional<Features> features;
  std::vector<std::string> notes;
};

velmora::Result<CheckedPeerInfo, std::string> check_peer_info(const Json& event, bool showsDisplays) {
  if (!event.is_object()) return velmora::err(std::string("the peer information is not a JSON object"));
  CheckedPeerInfo checked;
  const std::string current = text_field(event, "current_display");
  auto reported = parse_display_index(current);
  if (!reported) return velmora::err("\"current_display\" is not a decimal integer: " + current);
  checked.reportedDisplay = *reported;
  if (!showsDisplays) return checked;
  VELMORA_TRY(auto displays, decode_displays(text_field(event, "displays"), &checked.notes));
  VELMORA_TRY(auto features, decode_features(text_field(event, "features")));
  checked.displays = std::move(displays);
  checked.features = features;
  return checked;
}

}  // namespace

runtime::Task<void> FfiModel::handlePeerInfo(Json event, std::string peerId, bool fromCache) {
  const ConnType type = connType();
  const bool showsDisplays = type == ConnType::defaultConn || type == ConnType::viewCamera;
  auto checked = check_peer_info(event, showsDisplays);
  if (!checked) {
    log("Refused the peer information of " + peerId + ": " + checked.error());
    if (auto* manager = dialogManager()) {
      common::msgBox(context_.dialogs, session_id_, "custom-nook-nocancel-hasclose-error", "Connection Error",
                     checked.error(), "", *manager);
    }
    co_return;
  }
  for (const std::string& note : checked->notes) log(note);
  bridge::ParlaneImpl* core = context_.core();
  const SessionId sid(session_id_);
  // 1. A new peer information ends any voice call of the last connection; the audit GUID is asked for aside.
  if (auto ffi = parent()) ffi->chatModel().setVoiceCallStatus(VoiceCallStatus::notStarted);
  start(queryAuditGuid(peerId));

  // 2. The cached copy, the recent peers, and no dialog of the connection phase left.
  Json cached = event;
  cached.erase("resolutions");
  cachedPeerData.peerInfo = cached;
  if (core != nullptr) start([](bridge::ParlaneImpl* c) -> runtime::Task<void> { (void)co_await c->mainLoadRecentPeers(); }(core));
  if (auto* manager = dialogManager()) manager->dismissAll();

  // 3-5. Names, platform and the reported display.
  pi.version = text_field(event, "version");
  if (core != nullptr) {
    auto multi = core->isSupportMultiUiSession(pi.version);
    pi.multiUiSession = multi && *multi;
  }
  pi.username = text_field(event, "username");
  pi.hostname = text_field(event, "hostname");
  if (context_.isProduct()) {
    if (auto state = ConnectionTypeState::find(context_.registry, peerId)) {
      std::string alias;
      if (core != nullptr) {
        auto found = core->mainGetPeerOptionSync(peerId, "alias");
        if (found) alias = *found;
      }
      const std::string label = context_.window.tabLabel ? context_.window.tabLabel(peerId) : peerId;
      state->sessionName.set(velmoraSessionName(alias, pi.hostname, peerId, label));
    }
  }
  pi.platform = text_field(event, "platform");
  pi.sasEnabled = text_field(event, "sas_enabled") == "true";
  if (auto ffi = parent()) ffi->elevationModel().onPeerInfo(pi);
  const int reported = checked->reportedDisplay;
  if (pi.initialDisplay == -1) pi.initialDisplay = reported;
  std::size_t sessions = 0;
  if (core != nullptr) {
    auto count = core->peerGetSessionsCount(peerId, static_cast<int32_t>(type));
    sessions = count ? *count : 0;
  }
  if (sessions <= 1) pi.currentDisplay = reported;
  CurrentDisplayState::set(context_.registry, peerId, pi.currentDisplay);

  // 6. Touch mode.
  if (pi.platform == "Android") {
    touchMode = true;
  } else {
    std::string local;
    if (core != nullptr) {
      auto option = core->mainGetLocalOption("touch-mode");
      if (option) local = *option;
    }
    if (!local.empty()) {
      touchMode = local == "Y";
    } else if (core != nullptr) {
      auto option = co_await core->sessionGetOption(sid, "touch-mode");
      touchMode = option && option->has_value() && !(*option)->empty();
    }
  }

  // 7. A terminal connection opens its terminals.
  if (type == ConnType::terminal) {
    if (auto ffi = parent()) ffi->openTerminals();
  }
  if (showsDisplays) {
    // 8. Displays.
    pi.displays = *checked->displays;
    if (pi.currentDisplay < static_cast<int>(pi.displays.size())) updateCurDisplay(session_id_);
    // 9-10. The display to restore.
    int target = selectedDisplay.value_or(pi.currentDisplay);
    if (!fromCache && restoreSavedDisplay && !selectedDisplay && !pi.displays.empty() && core != nullptr) {
      std::string saved;
      if (auto last = core->mainGetPeerUiOptionSync(peerId, "velmora-last-screen")) saved = *last;
      if (saved.empty()) {
        if (auto canvas = core->mainGetPeerUiOptionSync(peerId, "canvas")) saved = *canvas;
      }
      target = velmoraSavedDisplay(saved, pi.displays);
    }
    std::string all_mine;
    if (core != nullptr) {
      auto setting = core->sessionGetUseAllMyDisplaysForTheRemoteSession(sid);
      if (setting && *setting) all_mine = **setting;
    }
    const bool due = !fromCache && target != reported && all_mine != "Y" &&
                     ((target == -1 && !pi.displays.empty()) || inside(target, pi.displays.size()));
    pendingRestoreDisplay = due ? std::optional<int>(target) : std::nullopt;
    restore_timer_.cancel();
    if (due) {
      std::weak_ptr<bool> alive = alive_;
      restore_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(std::chrono::milliseconds(1500), [this, alive] {
        if (!alive.expired()) applyPendingMonitorRestore();
      }));
    }
    // 11. A connection that shows displays ends the reconnect series.
    if (!pi.displays.empty()) {
      reconnectDelaySeconds = 1;
      offlineSince.reset();
      restarting_timer_.cancel();
      firstImagePending.set(true);
      renderSwitchPending = false;
    }
    // 12. Features and resolutions.
    pi.features = *checked->features;
    if (!fromCache && event.contains("resolutions")) handleResolutions(text_field(event, "resolutions"));
    // 14. View only and the local cursor.
    if (type == ConnType::defaultConn && core != nullptr) {
      auto view_only = core->sessionGetToggleOptionSync(sid, "view-only");
      setViewOnly(peerId, view_only && *view_only);
      auto my_cursor = core->sessionGetToggleOptionSync(sid, "show-my-cursor");
      setShowMyCursor(my_cursor && *my_cursor);
    }
    // 15. Platform additions.
    const std::string additions = text_field(event, "platform_additions");
    if (!additions.empty()) {
      Json decoded = Json::parse(additions, nullptr, false);
      if (decoded.is_discarded() || !decoded.is_object()) {
        log("Failed to decode platformAdditions not a JSON object: " + additions);
      } else {
        pi.platformAdditions = decoded;
      }
    }
  }

  // 16. Received.
  pi.infoReceived = true;
  context_.stateGlobal.resetLastResolutionGroupValues(peerId);
  co_await checkDesktopKeyboardMode();
  if (auto ffi = parent()) {
    // The input model caches the mode the core now reports.
    runtime::Task<void> updating = ffi->inputModel().updateKeyboardMode();
    ffi.reset();
    co_await updating;
  }
  notifyListeners();

  // 17. The product's codec preference.
  if (!fromCache && context_.isProduct() && showsDisplays && core != nullptr) {
    (void)co_await core->sessionPeerOption(sid, "codec-preference", "auto");
    (void)co_await core->sessionChangePreferCodec(sid);
  }
  if (!fromCache) start(tryUseAllMyDisplaysForTheRemoteSession(peerId));
}

runtime::Task<void> FfiModel::checkDesktopKeyboardMode() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const SessionId sid(session_id_);
  auto supported = [&](const char* mode) {
    auto answer = core->sessionIsKeyboardModeSupported(sid, mode);
    return answer && *answer;
  };
  const bool product = context_.isProduct();
  if (product || context_.stateGlobal.getInputSource(core, product) == InputModel::kInputSource2) {
    for (const char* mode : {"map", "legacy"}) {
      if (supported(mode)) {
        (void)co_await core->sessionSetKeyboardMode(sid, mode);
        co_return;
      }
    }
    co_return;
  }
  auto current = co_await core->sessionGetKeyboardMode(sid);
  if (current && current->has_value() && !(*current)->empty() && supported((*current)->c_str())) co_return;
  for (const char* mode : {"map", "translate", "legacy"}) {
    if (supported(mode)) {
      // Outside the product and the UI's own key handling the mode is set without waiting for the core.
      start([](bridge::ParlaneImpl* c, SessionId s, std::string m) -> runtime::Task<void> {
        (void)co_await c->sessionSetKeyboardMode(s, m);
      }(core, sid, mode));
      co_return;
    }
  }
}

void FfiModel::handleResolutions(const std::string& value) {
  auto decoded = decode_resolutions(value);
  if (!decoded) {
    log("Failed to parse resolutions:" + decoded.error());
    return;
  }
  pi.resolutions = std::move(decoded).value();
}

void FfiModel::handleSyncPeerInfo(const Json& event, const std::string& sessionId, const std::string& peerId) {
  bridge::ParlaneImpl* core = context_.core();
  const SessionId sid(sessionId);
  if (event.contains("displays")) {
    const std::string text = text_field(event, "displays");
    std::vector<std::string> notes;
    auto decoded = decode_displays(text, &notes);
    for (const std::string& note : notes) log(note);
    if (!decoded) {
      log("Failed to decode the display list: " + decoded.error());
    } else {
      cachedPeerData.peerInfo["displays"] = text;
      const int c = pi.currentDisplay;
      const int64_t old_id = inside(c, pi.displays.size()) ? pi.displays[static_cast<std::size_t>(c)].velmoraDisplayId : 0;
      std::vector<int64_t> old_ids;
      for (const Display& d : pi.displays) old_ids.push_back(d.velmoraDisplayId);
      pi.displays = std::move(decoded).value();
      const bool mac = context_.isProduct() && pi.platform == "Mac OS";
      if (mac && old_id > 0 && !pi.displays.empty()) {
        int n = 0;
        bool gone = true;
        for (std::size_t i = 0; i < pi.displays.size(); ++i) {
          if (pi.displays[i].velmoraDisplayId == old_id) {
            n = static_cast<int>(i);
            gone = false;
            break;
          }
        }
        if (n != c || gone) {
          if (core != nullptr) runtime::start_detached(core->sessionSwitchDisplay(true, sid, {n}));
          switchToNewDisplay(n, sessionId, peerId);
          if (selectedDisplay == c) selectedDisplay = n;
          cancelPendingRestoreTimer();
        }
      }
      const int current = pi.currentDisplay;
      if (current == -1) {
        std::vector<int64_t> new_ids;
        for (const Display& d : pi.displays) new_ids.push_back(d.velmoraDisplayId);
        if (mac && new_ids != old_ids && !pi.displays.empty() && core != nullptr) {
          std::vector<int32_t> all;
          for (std::size_t i = 0; i < pi.displays.size(); ++i) all.push_back(static_cast<int32_t>(i));
          runtime::start_detached(core->sessionSwitchDisplay(true, sid, all));
        }
        updateCurDisplay(sessionId);
      } else if (inside(current, pi.displays.size())) {
        updateCurDisplay(sessionId);
      } else if (!pi.displays.empty()) {
        if (auto* manager = dialogManager()) {
          common::msgBox(context_.dialogs, sessionId, "custom-nook-nocancel-hasclose-info", "Prompt",
                         "display_is_plugged_out_msg", "", *manager);
        }
        const int replacement = inside(pi.initialDisplay, pi.displays.size()) ? pi.initialDisplay : 0;
        if (core != nullptr) runtime::start_detached(core->sessionSwitchDisplay(true, sid, {replacement}));
        if (pi.multiUiSession) switchToNewDisplay(replacement, sessionId, peerId);
      } else if (auto* manager = dialogManager()) {
        common::msgBox(context_.dialogs, sessionId, "nocancel-error", "Prompt", "No Displays", "", *manager);
      }
    }
  }
  // The scroll views lay the new displays out first: their position is read once they have.
  if (auto ffi = parent()) start(ffi->canvasModel().tryUpdateScrollStyle(std::chrono::milliseconds(300), std::nullopt));
  notifyListeners();
}

void FfiModel::handlePlatformAdditions(const Json& event) {
  if (!event.contains("platform_additions")) return;
  const std::string text = text_field(event, "platform_additions");
  if (!text.empty()) {
    Json decoded = Json::parse(text, nullptr, false);
    if (decoded.is_discarded() || !decoded.is_object()) {
      log("Failed to decode platformAdditions not a JSON object: " + text);
    } else {
      for (const auto& [key, value] : decoded.items()) pi.platformAdditions[key] = value;
      for (const char* key : {"parlane_virtual_displays", "amyuni_virtual_displays"}) {
        if (!decoded.contains(key)) pi.platformAdditions.erase(key);
      }
    }
  } else {
    pi.platformAdditions.erase("parlane_virtual_displays");
    pi.platformAdditions.erase("amyuni_virtual_displays");
  }
  cachedPeerData.peerInfo["platform_additions"] = pi.platformAdditions.dump();
  notifyListeners();
}

void FfiModel::handleSwitchDisplay(const Json& event, const std::string& sessionId, const std::string& peerId) {
  auto d = parse_display_index(text_field(event, "display"));
  if (!d || !inside(*d, pi.displays.size())) return;
  const int index = *d;
  if (pi.currentDisplay != -1) {
    std::size_t sessions = 0;
    if (bridge::ParlaneImpl* core = context_.core()) {
      auto count = core->peerGetSessionsCount(peerId, static_cast<int32_t>(connType()));
      sessions = count ? *count : 0;
    }
    if (sessions > 1 && index != pi.currentDisplay) return;
    if (!pi.multiUiSession) pi.currentDisplay = index;
  }
  const Display& old = pi.displays[static_cast<std::size_t>(index)];
  Display replacement;
  replacement.velmoraDisplayId = old.velmoraDisplayId;
  if (auto x = parse_real(text_field(event, "x"))) replacement.x = *x;
  if (auto y = parse_real(text_field(event, "y"))) replacement.y = *y;
  if (auto w = parse_display_index(text_field(event, "width"))) replacement.width = *w;
  if (auto h = parse_display_index(text_field(event, "height"))) replacement.height = *h;
  replacement.cursorEmbedded = parse_display_index(text_field(event, "cursor_embedded")) == 1;
  replacement.originalWidth = parse_display_index(text_field(event, "original_width")).value_or(-1);
  replacement.originalHeight = parse_display_index(text_field(event, "original_height")).value_or(-1);
  replacement.scale = pi.scaleOfDisplay(index);
  pi.displays[static_cast<std::size_t>(index)] = replacement;
  if (!pi.multiUiSession || index == pi.currentDisplay) updateCurDisplay(sessionId);
  if (!pi.multiUiSession) CurrentDisplayState::set(context_.registry, peerId, index);
  if ((!pi.multiUiSession || pi.currentDisplay == index) && event.contains("resolutions")) {
    handleResolutions(text_field(event, "resolutions"));
  }
  notifyListeners();
}

void FfiModel::handleFollowCurrentDisplay(const Json& event, const std::string& sessionId, const std::string& peerId) {
  if (!event.contains("display_idx")) {
    notifyListeners();
    return;
  }
  if (pi.currentDisplay == -1) return;
  auto index = parse_display_index(text_field(event, "display_idx"));
  if (!index || *index < 0) return;
  pi.currentDisplay = *index;
  CurrentDisplayState::set(context_.registry, peerId, *index);
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionSwitchDisplay(true, SessionId(sessionId), {*index}));
  }
  notifyListeners();
}

std::optional<Rect> FfiModel::displaysRect() const { return bounding_rect(pi.getCurDisplays(), isPeerLinux()); }

std::optional<Rect> FfiModel::globalDisplaysRect() const { return bounding_rect(pi.displays, true); }

void FfiModel::updateCurDisplay(const std::string& sessionId, bool updateCursorPos) {
  auto r = displaysRect();
  if (!r || r == lastDisplaysRect) return;
  if (!lastDisplaysRect || r->left != lastDisplaysRect->left || r->top != lastDisplaysRect->top) {
    if (auto ffi = parent()) ffi->cursorModel().updateDisplayOrigin(r->left, r->top, updateCursorPos);
  }
  lastDisplaysRect = r;
  // The pointer's position is sent again only where the caller moves the cursor with the new displays.
  if (auto ffi = parent()) start(ffi->canvasModel().updateViewStyle(updateCursorPos));
  if (r->width <= 0 || r->height <= 0) {
    log("invalid display size (" + std::to_string(static_cast<int64_t>(r->width)) + "," +
        std::to_string(static_cast<int64_t>(r->height)) + ")");
    return;
  }
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  const SessionId sid(sessionId);
  const std::vector<Display> shown = pi.getCurDisplays();
  // A current display of -1 (all displays) is never sent as an index: one shown display is display 0.
  if (shown.size() == 1) {
    const std::size_t index = pi.currentDisplay < 0 ? 0 : static_cast<std::size_t>(pi.currentDisplay);
    runtime::start_detached(core->sessionSetSize(sid, index, static_cast<std::size_t>(std::max<int64_t>(shown[0].width, 0)),
                                                 static_cast<std::size_t>(std::max<int64_t>(shown[0].height, 0))));
  } else {
    for (std::size_t i = 0; i < shown.size(); ++i) {
      runtime::start_detached(core->sessionSetSize(sid, i, static_cast<std::size_t>(std::max<int64_t>(shown[i].width, 0)),
                                                   static_cast<std::size_t>(std::max<int64_t>(shown[i].height, 0))));
    }
  }
  if (auto ffi = parent(); ffi && ffi->inputModel().relativeMouseMode.get()) {
    start(ffi->inputModel().updatePointerLockCenter());
  }
}

void FfiModel::switchToNewDisplay(int index, const std::string& sessionId, const std::string& peerId, bool updateCursorPos) {
  pi.currentDisplay = index;
  updateCurDisplay(sessionId, updateCursorPos);
  CurrentDisplayState::set(context_.registry, peerId, index);
}

void FfiModel::rememberScreen(int index) {
  auto ffi = parent();
  if (!restoreSavedDisplay || !ffi || ffi->id().empty() || !pi.infoReceived || pi.displays.empty()) return;
  if (!(index == -1 || inside(index, pi.displays.size()))) return;
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  auto setting = core->sessionGetUseAllMyDisplaysForTheRemoteSession(SessionId(session_id_));
  if (setting && *setting && **setting == "Y") return;
  const std::string encoded = encodeVelmoraDisplay(index, pi.displays);
  auto stored = core->mainGetPeerUiOptionSync(ffi->id(), "velmora-last-screen");
  if (!stored || *stored != encoded) (void)core->mainSetPeerUiOptionSync(ffi->id(), "velmora-last-screen", encoded);
}

void FfiModel::cancelPendingRestoreTimer() {
  restore_timer_.cancel();
  pendingRestoreDisplay.reset();
}

void FfiModel::applyPendingMonitorRestore() {
  const std::optional<int> pending = pendingRestoreDisplay;
  cancelPendingRestoreTimer();
  auto ffi = parent();
  if (!pending || !ffi || ffi->closed()) return;
  const int target = *pending;
  if (!((target == -1 && !pi.displays.empty()) || inside(target, pi.displays.size()))) return;
  // Opens that display in this same tab, without recording it as the user's choice and without moving the cursor.
  openMonitorInTheSameTab(target, *ffi, pi, /*recordSelection=*/false, /*updateCursorPos=*/false);
}

}  // namespace velmora::ui::models
