#pragma once
// Two small pieces of session state that the toolbar shows: whether the remote screen is being recorded (as the
// core reports it through "record_status") with the record switch that asks the core to start or stop, and whether
// the session may ask the remote side for elevated rights (a Windows peer without secure attention) and whether its
// portable service already runs. One of each per session object.

#include <functional>
#include <memory>

#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FFI;

// Refreshes the session's video: every display while all are shown, else the current one (session_refresh).
runtime::Task<void> sessionRefreshVideo(SessionContext& context, bridge::SessionId sessionId, const PeerInfo& pi);

class RecordingModel {
 public:
  RecordingModel(SessionContext& context, std::weak_ptr<FFI> session);
  RecordingModel(const RecordingModel&) = delete;
  RecordingModel& operator=(const RecordingModel&) = delete;

  // True while the remote screen is being recorded; changes only through updateStatus.
  bool start() const { return start_; }
  // The record switch: asks the core for the other state (refreshing the video first when starting). `start` is
  // not changed here; the core's "record_status" answer changes it. Nothing on a closed session.
  runtime::Task<void> toggle();
  // The session event "record_status" ("start" equal to "true" or not).
  void updateStatus(bool started);

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  bool start_ = false;
  runtime::Observable<uint64_t> changes_{0};
};

class ElevationModel {
 public:
  ElevationModel() = default;
  ElevationModel(const ElevationModel&) = delete;
  ElevationModel& operator=(const ElevationModel&) = delete;

  // The remote side reports its portable service running ("portable_service_running").
  bool running() const { return running_; }
  // The peer can be asked for elevation.
  bool canElevate() const { return can_elevate_; }
  // The toolbar offers "Request Elevation" when this is true.
  bool showRequestMenu() const { return can_elevate_ && !running_; }

  // Every peer information of the session: a Windows peer without secure attention can elevate; running resets.
  // Listeners are not told.
  void onPeerInfo(const PeerInfo& pi);
  void setRunning(bool running);

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  bool running_ = false;
  bool can_elevate_ = false;
  runtime::Observable<uint64_t> changes_{0};
};

}  // namespace velmora::ui::models
