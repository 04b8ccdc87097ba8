#include "velmora/ui/models/shared_states.hpp"

#include <nlohmann/json.hpp>

#include "velmora/base/float_text.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::models {

std::string to_text(SvcStatus status) {
  switch (status) {
    case SvcStatus::notReady: return "SvcStatus.notReady";
    case SvcStatus::connecting: return "SvcStatus.connecting";
    case SvcStatus::ready: return "SvcStatus.ready";
  }
  return "SvcStatus.notReady";
}

SvcStatus svc_status_of(int64_t statusNum) {
  if (statusNum == 1) return SvcStatus::ready;
  if (statusNum == 0) return SvcStatus::connecting;
  return SvcStatus::notReady;
}

velmora::Result<void, std::string> StateGlobal::applyConnectStatus(const std::string& statusJson) {
  const nlohmann::json status = nlohmann::json::parse(statusJson, nullptr, false);
  if (!status.is_object()) return velmora::err("the connection status is not a JSON object: " + statusJson);
  auto number = status.find("status_num");
  svcStatus.set(number != status.end() && number->is_number_integer() ? svc_status_of(number->get<int64_t>())
                                                                      : SvcStatus::notReady);
  if (auto count = status.find("video_conn_count"); count != status.end() && count->is_number_integer()) {
    videoConnCount.set(count->get<int64_t>());
  }
  return {};
}

void initSharedStates(runtime::ObjectRegistry& registry, const std::string& id) {
  PrivacyModeState::init(registry, id, "");
  BlockInputState::init(registry, id, false);
  CurrentDisplayState::init(registry, id, 0);
  KeyboardEnabledState::init(registry, id, true);
  ShowRemoteCursorState::init(registry, id, false);
  ShowRemoteCursorLockState::init(registry, id, false);
  RemoteCursorMovedState::init(registry, id, false);
  FingerprintState::init(registry, id, "");
  ZoomCursorOption::init(registry, id, false);
  UnreadChatCountState::init(registry, id, 0);
}

void removeSharedStates(runtime::ObjectRegistry& registry, const std::string& id) {
  // The privacy mode of a peer without a registered state has nothing to clear: like the others, nothing happens.
  PrivacyModeState::remove(registry, id);
  BlockInputState::remove(registry, id);
  CurrentDisplayState::remove(registry, id);
  ShowRemoteCursorState::remove(registry, id);
  ShowRemoteCursorLockState::remove(registry, id);
  KeyboardEnabledState::remove(registry, id);
  RemoteCursorMovedState::remove(registry, id);
  FingerprintState::remove(registry, id);
  ZoomCursorOption::remove(registry, id);
  UnreadChatCountState::remove(registry, id);
}

void StateGlobal::setFullscreen(bool value, const std::function<void(bool)>& native,
                                const std::function<void(const std::string&)>& log) {
  if (value == fullscreen.get()) return;
  fullscreen.set(value);
  showTabBar.set(!value);
  const double edge = refreshResizeEdgeSize();
  if (log) {
    log(std::string("fullscreen: ") + (value ? "true" : "false") +
        ", resizeEdgeSize: " + velmora::format_float(edge, velmora::FloatForm::Compact));
  }
  windowBorderWidth.set(value ? 0.0 : 1.0);
  if (native) native(value);
}

double StateGlobal::refreshResizeEdgeSize() {
  resizeEdgeSize.set(fullscreen.get() || maximize.get() ? 0.0 : 5.0);
  return resizeEdgeSize.get();
}

void StateGlobal::setMaximized(bool value) {
  if (fullscreen.get() || value == maximize.get()) return;
  maximize.set(value);
  refreshResizeEdgeSize();
}

void StateGlobal::setLastResolutionGroupValue(const std::string& peerId, int display, std::optional<std::string> value) {
  last_resolution_group_values_[peerId][display] = std::move(value);
}

std::optional<std::string> StateGlobal::getLastResolutionGroupValue(const std::string& peerId, int display) const {
  auto peer = last_resolution_group_values_.find(peerId);
  if (peer == last_resolution_group_values_.end()) return std::nullopt;
  auto entry = peer->second.find(display);
  return entry == peer->second.end() ? std::nullopt : entry->second;
}

void StateGlobal::resetLastResolutionGroupValues(const std::string& peerId) {
  last_resolution_group_values_[peerId].clear();
}

}  // namespace velmora::ui::models

namespace velmora::ui::models {

std::string StateGlobal::getInputSource(bridge::ParlaneImpl* core, bool isProduct, bool force) {
  if ((!force && !input_source_.empty() && !isProduct) || core == nullptr) return input_source_;
  auto source = core->mainGetInputSource();
  if (source) input_source_ = *source;
  return input_source_;
}

runtime::Task<void> StateGlobal::setInputSource(bridge::ParlaneImpl* core, bridge::SessionId sessionId,
                                                std::string value) {
  if (core == nullptr) co_return;
  (void)co_await core->mainSetInputSource(sessionId, value);
  auto source = core->mainGetInputSource();
  if (source) input_source_ = *source;
}

}  // namespace velmora::ui::models
