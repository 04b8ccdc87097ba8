#include "velmora/ui/models/recording_model.hpp"

#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

runtime::Task<void> sessionRefreshVideo(SessionContext& context, bridge::SessionId sessionId, const PeerInfo& pi) {
  bridge::ParlaneImpl* core = context.core();
  if (core == nullptr) co_return;
  std::vector<std::size_t> displays;
  if (pi.currentDisplay == -1) {
    for (std::size_t i = 0; i < pi.displays.size(); ++i) displays.push_back(i);
  } else if (pi.currentDisplay >= 0) {
    displays.push_back(static_cast<std::size_t>(pi.currentDisplay));
  }
  for (std::size_t display : displays) {
    auto refreshed = co_await core->sessionRefresh(sessionId, display);
    if (!refreshed) context.debug("session_refresh failed: " + refreshed.error().message);
  }
}

RecordingModel::RecordingModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

runtime::Subscription RecordingModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

runtime::Task<void> RecordingModel::toggle() {
  auto session = session_.lock();
  if (!session) co_return;
  const bool wanted = !start_;
  const bridge::SessionId id = session->sessionId();
  if (wanted) {
    runtime::Task<void> refreshing = sessionRefreshVideo(context_, id, session->ffiModel().pi);
    co_await refreshing;
  }
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  auto asked = co_await core->sessionRecordScreen(id, wanted);
  if (!asked) context_.debug("session_record_screen failed: " + asked.error().message);
}

void RecordingModel::updateStatus(bool started) {
  start_ = started;
  changes_.update([](uint64_t& n) { ++n; });
}

runtime::Subscription ElevationModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void ElevationModel::onPeerInfo(const PeerInfo& pi) {
  can_elevate_ = pi.platform == "Windows" && !pi.sasEnabled;
  running_ = false;
}

void ElevationModel::setRunning(bool running) {
  running_ = running;
  changes_.update([](uint64_t& n) { ++n; });
}

}  // namespace velmora::ui::models
