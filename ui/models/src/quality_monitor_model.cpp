#include "velmora/ui/models/quality_monitor_model.hpp"

#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

QualityMonitorModel::QualityMonitorModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

runtime::Subscription QualityMonitorModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void QualityMonitorModel::notifyListeners() {
  changes_.update([](uint64_t& n) { ++n; });
}

runtime::Task<bridge::CoreResult<void>> QualityMonitorModel::checkShowQualityMonitor(std::string sessionId) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) {
    bridge::CoreCallError unbound{"NO_CORE", "the window is not bound", {}};
    co_return velmora::err(std::move(unbound));
  }
  const bridge::SessionId id(sessionId);
  const std::string option = "show-quality-monitor";
  auto answer = co_await core->sessionGetToggleOption(id, option);
  if (!answer) co_return velmora::err(std::move(answer).error());
  const bool on = answer->has_value() && **answer;
  if (on != show_) {
    show_ = on;
    notifyListeners();
  }
  co_return velmora::Result<void, bridge::CoreCallError>();
}

bool QualityMonitorModel::velmoraRemote() const {
  auto session = session_.lock();
  return session && session->id().starts_with("vlr-");
}

std::string QualityMonitorModel::velmoraDelay() const {
  const runtime::TimePoint now = context_.scheduler.now();
  if (!network_health_.observedDelay() || network_health_.stale(now)) return kNoDelayYet;
  return data_.delay.value_or("") + "ms";
}

std::optional<std::string> QualityMonitorModel::networkWarning() const {
  auto session = session_.lock();
  if (!session || !session->id().starts_with("vlr-") || session->ffiModel().pi.displays.empty()) return std::nullopt;
  return network_health_.warning(context_.scheduler.now());
}

void QualityMonitorModel::updateQualityStatus(const Json& event) {
  const runtime::TimePoint now = context_.scheduler.now();
  const bool remote = velmoraRemote();
  if (remote) network_health_.tick(now);
  std::optional<QualityDisplays> displays;
  if (auto session = session_.lock()) {
    const PeerInfo& pi = session->ffiModel().pi;
    displays = QualityDisplays{pi.currentDisplay, pi.displays.size()};
  }
  const QualityReading reading = read_quality_report(event, data_, displays);
  if (remote && reading.delayMs) network_health_.observeDelay(*reading.delayMs, now);
  if (reading.complete) notifyListeners();
}

}  // namespace velmora::ui::models
