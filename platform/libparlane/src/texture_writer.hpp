#pragma once
// The core's texture writer: a thread of the core that writes a display's frames into the pixel-buffer texture the
// UI registered for it, as a core does from its decoding thread, so that the UI thread only paints. Requests name a
// session's display; the frame written is the last one pushed into that display's texture (Session::texture_frames).

#include <cstdint>
#include <string>

namespace velmora::platform::parlane {

// Queues a write of the display's last pushed frame (a write already queued for it is not queued twice). False once
// the core shuts down.
bool queue_texture_write(const std::string& session_id, int32_t display);
// Returns once no write runs. Called with the state mutex held before a texture address is let go of (a session
// closed, a display's texture unregistered): no write starts while the caller holds the mutex, so none reaches that
// address afterwards.
void wait_for_texture_write();

}  // namespace velmora::platform::parlane
