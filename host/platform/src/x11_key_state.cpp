#include "velmora/host/platform/x11_key_state.hpp"

#include "velmora/host/platform/mac_virtual_keys.hpp"

// Xlib last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace velmora::host {

bool X11KeyState::is_pressed(std::uint16_t mac_key) {
  if (display_ == nullptr) return false;
  const std::optional<std::uint32_t> keycode = x_keycode_for_mac_key(mac_key);
  if (!keycode || *keycode > 255) return false;
  char keys[32] = {};
  XQueryKeymap(display_->display(), keys);
  display_->dispatch_pending();
  return (static_cast<unsigned char>(keys[*keycode / 8]) & (1u << (*keycode % 8))) != 0;
}

}  // namespace velmora::host
