#include "velmora/ui/models/ffi_model.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "velmora/base/decimal.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

using bridge::SessionId;
using AsyncHandler = std::function<runtime::Task<void>(FfiModel&, Json, std::string, std::string)>;
using SyncHandler = std::function<void(FfiModel&, const Json&, const std::string&, const std::string&)>;
using FieldsHandler = std::function<void(FfiModel&, const EventFields&, const std::string&, const std::string&)>;

// A row's handler: a coroutine for the events that wait on something, or a plain function for the many that finish
// at once, which the dispatcher then runs without making a coroutine per event.
struct Handler {
  struct Sync {
    SyncHandler fn;
  };
  Handler(Sync given) : sync(std::move(given.fn)) {}  // NOLINT: implicit by design, as the table reads
  template <class F>
    requires std::is_invocable_r_v<runtime::Task<void>, F, FfiModel&, Json, std::string, std::string>
  Handler(F f) : async(std::move(f)) {}  // NOLINT
  runtime::Task<void> operator()(FfiModel& model, Json event, std::string sessionId, std::string peerId) const {
    if (async) return async(model, std::move(event), std::move(sessionId), std::move(peerId));
    sync(model, event, sessionId, peerId);
    return []() -> runtime::Task<void> { co_return; }();
  }
  AsyncHandler async;
  SyncHandler sync;
  FieldsHandler fields;  // the same handler over the fields of a flat event, when it has that form
};

template <class F>
Handler now(F f) {
  return Handler::Sync{std::move(f)};
}

// A handler written once over either form of the event (its Json tree or the fields of a flat event), so that flat
// events reach it without a tree.
template <class F>
Handler flat(F f) {
  Handler handler = Handler::Sync{f};
  handler.fields = std::move(f);
  return handler;
}

std::string_view field_of(const EventFields& event, std::string_view key) { return event.text(key); }
std::string field_of(const Json& event, std::string_view key) { return text_field(event, key); }
// A field's text, or nullopt when the event lacks the key.
std::optional<std::string_view> present_field(const EventFields& event, std::string_view key) {
  if (event.find(key) == nullptr) return std::nullopt;
  return event.text(key);
}
std::optional<std::string> present_field(const Json& event, std::string_view key) {
  if (event.find(key) == event.end()) return std::nullopt;
  return text_field(event, key);
}

// The file side of the session takes the event, or it is logged as one no model here takes.
template <class F>
Handler to_file_model(F f) {
  return flat([f](FfiModel& m, const auto& e, const std::string&, const std::string&) {
    if (FileTransferModel* files = m.fileModel()) {
      f(*files, e);
    } else {
      m.logEventWithoutModel(field_of(e, "name"));
    }
  });
}

// The session object's model `M` takes the event (nothing once the session object is gone).
template <class F>
Handler to_session(F f) {
  return flat([f](FfiModel& m, const auto& e, const std::string&, const std::string&) {
    if (auto ffi = m.session()) f(*ffi, e);
  });
}

// The session object's server model takes the whole event.
template <class F>
Handler to_server_model(F f) {
  return now([f](FfiModel& m, const Json& e, const std::string&, const std::string&) {
    if (auto ffi = m.session()) f(ffi->serverModel(), e);
  });
}

std::optional<int32_t> decimal_id(std::string_view text) { return velmora::parse_decimal<int32_t>(text); }

Json decode_object(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return !value.is_discarded() && value.is_object() ? value : Json();
}

}  // namespace

std::string text_field(const Json& event, std::string_view key) {
  auto found = event.find(key);
  if (found == event.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

struct FfiModel::Entry {
  std::string_view name;
  bool wait = false;
  Handler run;
};

FfiModel::FfiModel(SessionContext& context, std::weak_ptr<FFI> parent, std::string sessionId)
    : displayOperation(context.scheduler), context_(context), parent_(std::move(parent)), session_id_(std::move(sessionId)) {
  clear();
}

FfiModel::~FfiModel() { *alive_ = false; }

runtime::Subscription FfiModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void FfiModel::notifyListeners() {
  changes_.update([](uint64_t& n) { ++n; });
}

std::string FfiModel::velmoraConnectionPhase() const {
  if (attention) return "attention";
  if (!connecting && !firstImagePending.get()) return "open";
  return "connecting";
}

bool FfiModel::keyboard() const {
  static const std::string kKeyboard = "keyboard";
  auto found = cachedPeerData.permissions.find(kKeyboard);
  return found == cachedPeerData.permissions.end() || found->second;
}

common::OverlayDialogManager* FfiModel::dialogManager() const {
  auto ffi = parent();
  return ffi ? &ffi->dialogManager() : nullptr;
}

ConnType FfiModel::connType() const {
  auto ffi = parent();
  return ffi ? ffi->connType() : ConnType::defaultConn;
}

FileTransferModel* FfiModel::fileModel() const {
  auto ffi = parent();
  return ffi ? ffi->fileModel() : nullptr;
}

void FfiModel::logEventWithoutModel(std::string_view name) const {
  if (context_.log) log("Event has no model to take it in this window: " + std::string(name));
}

void FfiModel::clear() {
  displayOperation.cancel();
  pi = PeerInfo{};
  attention = false;
  connecting = true;
  selectedDisplay.reset();
  cancelPendingRestoreTimer();
  secure.reset();
  direct.reset();
  reconnect_timer_.cancel();
  restarting_timer_.cancel();
  cachedPeerData.permissions.clear();
  waiting_dialog_timer_.cancel();
  screenshot_timer_.cancel();
  takingScreenshot.set(false);
}

SessionDispatcher FfiModel::startEventListener(std::string sessionId, std::string peerId) {
  std::weak_ptr<bool> alive = alive_;
  return [this, alive, sessionId = std::move(sessionId), peerId = std::move(peerId)](Json event) -> runtime::Task<void> {
    if (alive.expired()) return [](Json) -> runtime::Task<void> { co_return; }(std::move(event));
    return dispatch(std::move(event), sessionId, peerId);
  };
}

std::vector<std::string_view> FfiModel::eventNames() {
  std::vector<std::string_view> names;
  for (const Entry& entry : table()) names.push_back(entry.name);
  return names;
}

const FfiModel::Entry* FfiModel::entryOf(const Json& event) {
  const std::string name = text_field(event, "name");
  return entryOf(std::string_view(name));
}

const FfiModel::Entry* FfiModel::entryOf(std::string_view name) {
  // The names are unique, so a lookup by name finds the row the table order would.
  static const std::unordered_map<std::string_view, const Entry*> by_name = [] {
    std::unordered_map<std::string_view, const Entry*> index;
    for (const Entry& e : table()) index.emplace(e.name, &e);
    return index;
  }();
  auto found = by_name.find(name);
  if (found == by_name.end()) {
    if (context_.log) log("Event is not handled in the fixed branch: " + std::string(name));
    return nullptr;
  }
  return found->second;
}

bool FfiModel::dispatchFields(const EventFields& event, const std::string& sessionId, const std::string& peerId) {
  const Entry* entry = entryOf(event.text("name"));
  if (entry == nullptr) return true;
  if (!entry->run.fields) return false;
  entry->run.fields(*this, event, sessionId, peerId);
  return true;
}

bool FfiModel::dispatchNow(const Json& event, const std::string& sessionId, const std::string& peerId) {
  const Entry* entry = entryOf(event);
  if (entry == nullptr) return true;
  if (!entry->run.sync) return false;
  entry->run.sync(*this, event, sessionId, peerId);
  return true;
}

runtime::Task<void> FfiModel::dispatch(Json event, std::string sessionId, std::string peerId) {
  const Entry* entry = entryOf(event);
  if (entry == nullptr) co_return;
  runtime::Task<void> task = entry->run(*this, std::move(event), std::move(sessionId), std::move(peerId));
  if (entry->wait) {
    co_await std::move(task);
  } else {
    start(std::move(task));
  }
}

void FfiModel::updatePermission(const Json& event, const std::string& peerId) {
  const bool keyboard_before = keyboard();
  for (const auto& [key, value] : event.items()) {
    if (key == "name" || key.empty()) continue;
    cachedPeerData.permissions[key] = value.is_string() && value.get<std::string>() == "true";
  }
  applyPermissions(keyboard_before, peerId);
}

void FfiModel::updatePermission(const EventFields& event, const std::string& peerId) {
  auto& perms = cachedPeerData.permissions;
  const bool keyboard_before = keyboard();
  for (const EventFields::Field& field : event.fields()) {
    if (field.key == "name" || field.key.empty()) continue;
    perms[std::string(field.key)] = field.kind == EventFields::Kind::kText && field.value == "true";
  }
  applyPermissions(keyboard_before, peerId);
}

void FfiModel::applyPermissions(bool keyboard_before, const std::string& peerId) {
  auto& perms = cachedPeerData.permissions;
  if (connType() == ConnType::defaultConn) {
    // The state's tag is made once per peer rather than for every permission event.
    if (keyboard_state_peer_ != peerId || keyboard_state_tag_.empty()) {
      keyboard_state_peer_ = peerId;
      keyboard_state_tag_ = KeyboardEnabledState::tag(peerId);
    }
    if (auto state = context_.registry.find<runtime::Observable<bool>>(keyboard_state_tag_)) state->set(keyboard());
  }
  if (keyboard_before && !keyboard()) {
    auto ffi = parent();
    if (ffi && ffi->inputModel().relativeMouseMode.get()) {
      ffi->inputModel().setRelativeMouseMode(false);
      common::showToast(context_.dialogs.toasts, context_.dialogs.tr("rel-mouse-permission-lost-tip"));
    }
  }
  if (context_.log) {
    std::string listed;
    for (const auto& [key, value] : perms) listed += (listed.empty() ? "" : ", ") + key + ": " + (value ? "true" : "false");
    log("updatePermission: {" + listed + "}");
  }
  notifyListeners();
}

void FfiModel::setConnectionType(const std::string& peerId, bool secureValue, bool directValue,
                                 const std::string& streamType) {
  cachedPeerData.secure = secureValue;
  cachedPeerData.direct = directValue;
  cachedPeerData.streamType = streamType;
  secure = secureValue;
  direct = directValue;
  if (auto state = ConnectionTypeState::find(context_.registry, peerId)) {
    state->setSecure(secureValue);
    state->setDirect(directValue);
    state->setStreamType(streamType);
  }
}

void FfiModel::turnRelativeMouseModeOff() {
  auto ffi = parent();
  if (ffi && ffi->inputModel().relativeMouseMode.get()) ffi->inputModel().setRelativeMouseMode(false);
}

void FfiModel::handleCursorId(const Json& event) {
  cachedPeerData.lastCursorId = event;
  if (auto ffi = parent()) ffi->cursorModel().updateCursorId();
}

void FfiModel::updateLastCursorId(const Json& event) {
  if (auto ffi = parent()) ffi->cursorModel().setId(text_field(event, "id"));
}

runtime::Task<void> FfiModel::handleCursorData(bridge::EventToUI::Cursor cursor) {
  cachedPeerData.lastCursorId = Json{{"id", cursor.id}};
  auto ffi = parent();
  if (!ffi) co_return;
  CursorModel& cursors = ffi->cursorModel();
  cursors.setId(cursor.id);
  runtime::Task<void> updating =
      cursors.updateCursorData(cursor.id, static_cast<double>(cursor.hotx), static_cast<double>(cursor.hoty),
                               static_cast<int>(cursor.width), static_cast<int>(cursor.height), cursor.colors);
  co_await updating;
}

void FfiModel::updatePrivacyMode(const std::string& sessionId, const std::string& peerId) {
  notifyListeners();
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  const SessionId sid(sessionId);
  auto on = core->sessionGetToggleOptionSync(sid, "privacy-mode");
  if (!(on && *on)) {
    PrivacyModeState::set(context_.registry, peerId, "");
    return;
  }
  // The implementation the session uses is a session option; the default one when the core has none.
  start([](FfiModel* model, bridge::ParlaneImpl* c, SessionId s, std::string peer) -> runtime::Task<void> {
    auto key = co_await c->sessionGetOption(s, "privacy-mode-impl-key");
    std::string value = key && key->has_value() ? **key : std::string();
    if (value.empty()) value = "privacy_mode_impl_mag";
    PrivacyModeState::set(model->context_.registry, peer, value);
  }(this, core, sid, peerId));
}

template <class Event>
void FfiModel::handleSyncPeerOption(const Event& event, const std::string& peerId) {
  const auto key = field_of(event, "k");
  if (key == "view-only") {
    setViewOnly(peerId, field_of(event, "v") == "true");
  } else if (key == "keyboard_mode") {
    if (auto ffi = parent()) start(ffi->inputModel().updateKeyboardMode());
  } else if (key == "input_source") {
    (void)context_.stateGlobal.getInputSource(context_.core(), context_.isProduct(), /*force=*/true);
  }
}

template void FfiModel::handleSyncPeerOption<Json>(const Json&, const std::string&);
template void FfiModel::handleSyncPeerOption<EventFields>(const EventFields&, const std::string&);

void FfiModel::onUrlSchemeReceived(const Json& event) {
  const std::string url(velmora::trim_ascii(text_field(event, "url"), " \t\r\n"));
  const SessionWindowHooks& window = context_.window;
  if (bridge::ParlaneImpl* core = context_.core()) {
    const std::string prefix = core->mainUriPrefixSync().value_or("");
    if (!prefix.empty() && url.starts_with(prefix) && window.handleLink && window.handleLink(url)) return;
  }
  if (url == "close") {
    log("closing all instances");
    // On a later turn: the windows close after this event's handling is over.
    // The hook belongs to the window: a window that closed before that turn closes nothing more.
    if (window.closeAllWindows) {
      context_.scheduler.post([alive = std::weak_ptr<bool>(alive_), close = window.closeAllWindows] {
        if (!alive.expired()) close();
      });
    }
    return;
  }
  if (window.bringToFront) window.bringToFront();
}

void FfiModel::updateBlockInputState(const Json& event, const std::string& peerId) {
  notifyListeners();
  BlockInputState::set(context_.registry, peerId, text_field(event, "input_state") == "on");
}

void FfiModel::setViewOnly(const std::string& peerId, bool value) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  auto number = core->versionToNumber(pi.version);
  auto minimum = core->versionToNumber("1.2.0");
  if (!number || !minimum || *number < *minimum) return;
  if (value) {
    ShowRemoteCursorState::set(context_.registry, peerId, true);
  } else {
    // A failed read leaves the shown-cursor state as it was.
    auto show = core->sessionGetToggleOptionSync(SessionId(session_id_), "show-remote-cursor");
    if (show) ShowRemoteCursorState::set(context_.registry, peerId, *show);
  }
  if (value != viewOnly) {
    viewOnly = value;
    notifyListeners();
  }
}

void FfiModel::setShowMyCursor(bool value) {
  if (value == showMyCursor) return;
  showMyCursor = value;
  notifyListeners();
}

runtime::Task<void> FfiModel::handleCachedPeerData(CachedPeerData data, std::string peerId) {
  handleMsgBox(Json{{"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."}, {"link", ""}},
               session_id_, peerId);
  updatePrivacyMode(session_id_, peerId);
  setConnectionType(peerId, data.secure, data.direct, data.streamType);
  // A tab moved before its connection reported the peer cached no peer information: there is nothing to replay
  // (the core's own "peer_info" comes on the stream once the connection is made), and replaying the empty object
  // would refuse it as a malformed peer information with a connection-error box.
  if (!data.peerInfo.empty()) co_await handlePeerInfo(data.peerInfo, peerId, true);
  if (!data.lastCursorId.empty()) {
    updateLastCursorId(data.lastCursorId);
    handleCursorId(data.lastCursorId);
  }
}

const std::vector<FfiModel::Entry>& FfiModel::table() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> all;
    for (std::vector<Entry> part : {messageEntries(), peerEntries(), inputEntries(), productEntries(), chatEntries(),
                                    fileEntries(), serverEntries()}) {
      for (Entry& entry : part) all.push_back(std::move(entry));
    }
    return all;
  }();
  return entries;
}

// Messages, toasts and dialogs the core asks for, the clipboard and the app's own links.
std::vector<FfiModel::Entry> FfiModel::messageEntries() {
  return {
    {"msgbox", false, now([](FfiModel& m, const Json& e, const std::string& s, const std::string& p) { m.handleMsgBox(e, s, p); })},
    {"toast", false, now([](FfiModel& m, const Json& e, const std::string&, const std::string&) { m.handleToast(e); })},
    {"cancel_msgbox", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string&) { m.cancelMsgBox(e, s); })},
    {"set_multiple_windows_session", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string&) {
       if (auto* manager = m.dialogManager()) {
         common::showWindowsSessionsDialog(m.context_.dialogs, m.context_.dialogs.tr("Multiple Windows sessions found"),
                                           m.context_.dialogs.tr("Please select the session you want to connect to"),
                                           *manager, s, text_field(e, "windows_sessions"));
       }
     })},
    {"clipboard", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string&) {
       if (m.context_.dialogs.setClipboardText) m.context_.dialogs.setClipboardText(std::string(field_of(e, "content")));
     })},
    {"on_url_scheme_received", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) { m.onUrlSchemeReceived(e); })},
  };
}

// The peer and its connection: its information, displays, permissions, privacy and input-block states, its
// options, the session's switch of sides, quality, recording, printing and screenshots.
std::vector<FfiModel::Entry> FfiModel::peerEntries() {
  return {
    {"peer_info", false,
     [](FfiModel& m, Json e, std::string, std::string p) -> runtime::Task<void> {
       m.attention = false;
       co_await m.handlePeerInfo(std::move(e), std::move(p), false);
     }},
    {"sync_peer_info", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string& p) { m.handleSyncPeerInfo(e, s, p); })},
    {"sync_platform_additions", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) { m.handlePlatformAdditions(e); })},
    {"connection_ready", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string& p) {
       m.attention = false;
       m.setConnectionType(p, field_of(e, "secure") == "true", field_of(e, "direct") == "true",
                           std::string(field_of(e, "stream_type")));
       m.restarting_timer_.cancel();
       m.notifyListeners();
     })},
    {"switch_display", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string& p) { m.handleSwitchDisplay(e, s, p); })},
    {"permission", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string& p) { m.updatePermission(e, p); })},
    {"update_privacy_mode", false,
     flat([](FfiModel& m, const auto&, const std::string& s, const std::string& p) { m.updatePrivacyMode(s, p); })},
    {"update_block_input_state", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string& p) {
       m.notifyListeners();
       BlockInputState::set(m.context_.registry, p, field_of(e, "input_state") == "on");
     })},
    {"fingerprint", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string& p) {
       FingerprintState::set(m.context_.registry, p, std::string(field_of(e, "fingerprint")));
     })},
    {"sync_peer_option", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string& p) { m.handleSyncPeerOption(e, p); })},
    {"follow_current_display", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string& p) {
       m.handleFollowCurrentDisplay(e, s, p);
     })},
    {"use_texture_render", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string&) { m.handleUseTextureRender(e, s); })},
    {"switch_back", true,
     [](FfiModel& m, Json e, std::string s, std::string) -> runtime::Task<void> {
       if (bridge::ParlaneImpl* core = m.context_.core()) {
         const SessionId session(s);
         auto switching = core->sessionSwitchSides(session);
         auto switched = co_await switching;
         // Sides did not switch: the connection stays, rather than ending for a switch that never happened.
         if (!switched) {
           m.log("sessionSwitchSides failed: " + switched.error().code + " " + switched.error().message);
           co_return;
         }
       }
       auto closed = common::closeConnection(m.context_.dialogs, text_field(e, "peer_id"));
       if (!closed) m.log("closeConnection failed: " + closed.error());
     }},
    {"sync_peer_hash_password_to_personal_ab", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       // The hash of a password the user let the core remember; only the main window's book keeps it.
       if (m.context_.role != WindowRole::kMain || !e.contains("id") || !e.contains("hash")) return;
       if (!m.context_.window.changePersonalHashPassword) {
         m.logEventWithoutModel("sync_peer_hash_password_to_personal_ab");
         return;
       }
       m.context_.run([](runtime::Task<bool> stored) -> runtime::Task<void> { (void)co_await std::move(stored); }(
           m.context_.window.changePersonalHashPassword(text_field(e, "id"), text_field(e, "hash"))));
     })},
    {"update_quality_status", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       if (auto ffi = m.session()) ffi->qualityMonitorModel().updateQualityStatus(e);
     })},
    {"record_status", false,
     flat([](FfiModel& m, const auto& e, const std::string&, const std::string&) {
       const WindowRole role = m.context_.role;
       if (role != WindowRole::kRemoteDesktop && role != WindowRole::kViewCamera) return;
       if (auto ffi = m.session()) ffi->recordingModel().updateStatus(field_of(e, "start") == "true");
     })},
    {"printer_request", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string&) { m.handlePrinterRequest(e, s); })},
    {"screenshot", false,
     now([](FfiModel& m, const Json& e, const std::string& s, const std::string&) { m.handleScreenshot(e, s); })},
  };
}

// The cursor and the pointer.
std::vector<FfiModel::Entry> FfiModel::inputEntries() {
  return {
    {"cursor_id", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       m.updateLastCursorId(e);
       m.handleCursorId(e);
     })},
    {"cursor_position", true, flat([](FfiModel& m, const auto& e, const std::string&, const std::string& p) {
       if (auto ffi = m.session()) ffi->cursorModel().updateCursorPosition(field_of(e, "x"), field_of(e, "y"), p);
     })},
    {"exit_relative_mouse_mode", false, to_session([](FFI& f, const auto&) {
       f.inputModel().exitRelativeMouseModeWithKeyRelease();
     })},
  };
}

// The product's states of a session (drop, workspace, display), JSON texts the core passes on.
std::vector<FfiModel::Entry> FfiModel::productEntries() {
  return {
    {"velmora_drop", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       Json value = decode_object(text_field(e, "value"));
       m.dropState.set(value.is_object() ? value : Json{{"phase", "error"}, {"detail", "文件拖放状态无效。"}});
     })},
    {"velmora_workspace", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       Json value = decode_object(text_field(e, "value"));
       if (value.is_object()) m.workspaceState.set(value);
     })},
    {"velmora_display", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       Json value = decode_object(text_field(e, "value"));
       if (!value.is_object()) return;
       m.displayReply.set(value);
       m.displayOperation.receive(value);
     })},
  };
}

// Chat messages and voice calls.
std::vector<FfiModel::Entry> FfiModel::chatEntries() {
  return {
    {"chat_client_mode", false, to_session([](FFI& f, const auto& e) {
       f.chatModel().receive(ChatModel::kClientModeId, std::string(field_of(e, "text")));
     })},
    {"chat_server_mode", false, to_session([](FFI& f, const auto& e) {
       if (auto id = decimal_id(field_of(e, "id"))) f.chatModel().receive(*id, std::string(field_of(e, "text")));
     })},
    {"on_voice_call_waiting", false, to_session([](FFI& f, const auto&) { f.chatModel().onVoiceCallWaiting(); })},
    {"on_voice_call_started", false, to_session([](FFI& f, const auto&) { f.chatModel().onVoiceCallStarted(); })},
    {"on_voice_call_closed", false, to_session([](FFI& f, const auto& e) {
       f.chatModel().onVoiceCallClosed(std::string(field_of(e, "reason")));
     })},
    {"on_voice_call_incoming", false, to_session([](FFI& f, const auto&) { f.chatModel().onVoiceCallIncoming(); })},
    {"update_voice_call_state", false,
     to_server_model([](ServerModel& s, const Json& e) { s.updateVoiceCallState(e); })},
  };
}

// File transfer and its jobs, the connection manager's transfer log, and the terminal's answers.
std::vector<FfiModel::Entry> FfiModel::fileEntries() {
  // For the events the window knows and does nothing with.
  static const Handler nothing = flat([](FfiModel&, const auto&, const std::string&, const std::string&) {});
  return {
    {"file_dir", false, to_file_model([](FileTransferModel& f, const auto& e) {
       f.handleFileDir(present_field(e, "value"), present_field(e, "is_local"));
     })},
    {"empty_dirs", false, to_file_model([](FileTransferModel& f, const auto& e) {
       f.handleEmptyDirs(present_field(e, "value"));
     })},
    {"job_progress", false, to_file_model([](FileTransferModel& f, const auto& e) {
       f.handleJobProgress(field_of(e, "id"), field_of(e, "file_num"), field_of(e, "finished_size"),
                           field_of(e, "speed"));
     })},
    {"job_done", true, to_file_model([](FileTransferModel& f, const auto& e) {
       const auto fileNum = present_field(e, "file_num");
       if (f.handleJobDone(field_of(e, "id"), fileNum ? std::optional<std::string_view>(*fileNum) : std::nullopt,
                           field_of(e, "speed"))) {
         f.requestPaneRefresh();
       }
     })},
    {"job_error", false, to_file_model([](FileTransferModel& f, const auto& e) {
       const auto fileNum = present_field(e, "file_num");
       f.handleJobError(field_of(e, "id"), field_of(e, "err"),
                        fileNum ? std::optional<std::string_view>(*fileNum) : std::nullopt);
     })},
    {"override_file_confirm", false, now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       if (FileTransferModel* files = m.fileModel()) {
         files->overwriteConfirmations().queue(e);
       } else {
         m.logEventWithoutModel("override_file_confirm");
       }
     })},
    {"load_last_job", false, now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       FileTransferModel* files = m.fileModel();
       auto ffi = m.session();
       if (files != nullptr && ffi) {
         // The model's own guard ends the task when the file side goes first.
         ffi->context().run(files->loadLastJob(text_field(e, "value")));
       } else {
         m.logEventWithoutModel("load_last_job");
       }
     })},
    {"update_folder_files", false, to_file_model([](FileTransferModel& f, const auto& e) {
       f.updateFolderFiles(field_of(e, "info"));
     })},
    {"selected_files", false, nothing},
    {"send_emptry_dirs", false, nothing},
    {"cm_file_transfer_log", false, now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       // The connection manager's events reach the window's global session object, whose log this is.
       if (auto ffi = m.session()) ffi->cmFileModel().onFileTransferLog(e);
     })},
    {"terminal_response", false,
     now([](FfiModel& m, const Json& e, const std::string&, const std::string&) {
       if (auto ffi = m.parent()) ffi->routeTerminalResponse(e);
     })},
  };
}

// The connection manager's side: its clients, the elevation it offers and the portable service.
std::vector<FfiModel::Entry> FfiModel::serverEntries() {
  return {
    {"add_connection", false, to_server_model([](ServerModel& s, const Json& e) { s.addConnection(e); })},
    {"on_client_remove", false, to_server_model([](ServerModel& s, const Json& e) { s.onClientRemove(e); })},
    {"show_elevation", false, to_session([](FFI& f, const auto& e) {
       f.serverModel().setShowElevation(field_of(e, "show") == "true");
     })},
    {"portable_service_running", false, to_session([](FFI& f, const auto& e) {
       f.elevationModel().setRunning(field_of(e, "running") == "true");
     })},
  };
}

}  // namespace velmora::ui::models
