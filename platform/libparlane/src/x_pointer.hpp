#pragma once
// This computer's pointer on the X display of $DISPLAY (kept apart: Xlib's macros must not reach the handlers).

#include <cstdint>

namespace velmora::platform::parlane {

// Moves the pointer to (x, y) of the default screen; true only when the server put it there (a point off the
// screens is clamped and counts as not reached), false without a display. Call with the state mutex held.
bool warp_x_pointer(int32_t x, int32_t y);

}  // namespace velmora::platform::parlane
