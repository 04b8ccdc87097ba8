#pragma once
// Showing another display of the peer in the tab that already shows the session: the one road every display
// choice of a session takes (the session page's display buttons, the saved-display restore, later the toolbar and
// the keyboard shortcuts), so the core, the session state and the peer's saved screen never disagree.

#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

// `display` -1 shows all displays at once. With `recordSelection` the choice is the user's: it becomes the
// session's selected display and the peer's saved screen, and a pending restore of the saved display is dropped.
// Asks the core for fresh pictures of what the session shows: every display in turn when all are shown (current
// display -1), else the current one; waits for each request.
runtime::Task<void> sessionRefreshVideo(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId,
                                        const PeerInfo& peerInfo);

void openMonitorInTheSameTab(int display, FFI& ffi, const PeerInfo& peerInfo, bool recordSelection = true,
                             bool updateCursorPos = true);

}  // namespace velmora::ui::models
