#pragma once
// When this window last asked a peer to switch privacy mode, and the rule the remote and camera pages draw from it.
//
// Switching privacy mode makes the peer's picture go and come back, and the page's body is rebuilt as it does. A
// rebuild soon after such a request keeps the session's dialogs and overlay state; a rebuild later than that (a
// reconnect, a new stream) starts from a clean overlay, with the session's dialogs dismissed.

#include <chrono>
#include <optional>

#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::models {

// The window's one time of the last privacy-mode request, shared by all its sessions. It moves only when a request
// is sent. Read before any request, it answers an hour before its first use.
class PrivacyModeToggleTime {
 public:
  static constexpr std::chrono::seconds kInitialAge{3600};
  static constexpr std::chrono::seconds kSettleTime{3};

  explicit PrivacyModeToggleTime(runtime::Scheduler& scheduler) : scheduler_(scheduler) {}
  // The window's instance, kept in its object registry for the window's life.
  static PrivacyModeToggleTime& of(runtime::ObjectRegistry& registry, runtime::Scheduler& scheduler);

  runtime::TimePoint get();
  // A request was sent now.
  void markNow();
  // More than three seconds have passed since the last request.
  bool settled();

 private:
  runtime::Scheduler& scheduler_;
  std::optional<runtime::TimePoint> last_;
};

// The page body's blocking layer. The body is rebuilt when what it shows changes: whether the peer information has
// arrived and whether the session still waits for its first picture.
class PageBodyBlocking {
 public:
  struct Rebuild {
    // The body sits in the blockable overlay (peer information there, first picture in).
    bool wrapped = false;
    // Dismiss the session's dialogs and bind a fresh overlay state (middle-blocked off) before showing it.
    bool renewOverlay = false;
  };
  // Nothing when the inputs are those of the last rebuild (the body stays as it is).
  std::optional<Rebuild> update(bool peerInfoArrived, bool firstImagePending, PrivacyModeToggleTime& toggles);

 private:
  std::optional<bool> last_wrapped_;
  std::optional<bool> last_peer_info_, last_pending_;
};

}  // namespace velmora::ui::models
