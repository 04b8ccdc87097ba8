#pragma once
// The session's quality figures for the quality overlay: the latest speed, frame rate (per display when all are
// shown), delay, target bitrate, codec and chroma that the core's "update_quality_status" events report, whether the
// overlay is switched on (the session's toggle option "show-quality-monitor"), and for product peers reached across
// networks ("vlr-" ids) the delay text and warning line of the network-health tracker. One per session object.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/network_health.hpp"
#include "velmora/ui/models/quality_report.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FFI;

class QualityMonitorModel {
 public:
  QualityMonitorModel(SessionContext& context, std::weak_ptr<FFI> session);
  QualityMonitorModel(const QualityMonitorModel&) = delete;
  QualityMonitorModel& operator=(const QualityMonitorModel&) = delete;

  bool show() const { return show_; }
  const QualityMonitorData& data() const { return data_; }
  const VelmoraNetworkHealth& networkHealth() const { return network_health_; }

  // Reads the session's toggle option "show-quality-monitor"; notifies when `show` changed. A failed query passes
  // its error on and leaves `show` as it was. The page calls it when it starts and after the toolbar changed it.
  runtime::Task<bridge::CoreResult<void>> checkShowQualityMonitor(std::string sessionId);
  // The session event "update_quality_status" (its fields as the core sent them). A malformed field ends the update
  // silently: what was set before it stays, and listeners are not told.
  void updateQualityStatus(const Json& event);

  // The session's peer id begins with "vlr-".
  bool velmoraRemote() const;
  // The overlay's delay text for such peers: "暂无数据" before the first delay and while stale, else delay + "ms".
  std::string velmoraDelay() const;
  // The overlay's warning line: for "vlr-" peers with at least one display, the tracker's warning; else none.
  std::optional<std::string> networkWarning() const;

  // Listeners (the overlay) hear every change the model announces.
  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void notifyListeners();

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  VelmoraNetworkHealth network_health_;
  bool show_ = false;
  QualityMonitorData data_;
  runtime::Observable<uint64_t> changes_{0};
};

}  // namespace velmora::ui::models
