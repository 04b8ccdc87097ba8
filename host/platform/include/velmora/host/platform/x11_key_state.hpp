#pragma once
// The keyboard state on X11: the server's map of held keys (all keyboards), by macOS virtual key code through
// the key places they share.

#include "velmora/host/platform/key_state.hpp"
#include "velmora/host/platform/x11_display.hpp"

namespace velmora::host {

class X11KeyState final : public KeyState {
 public:
  // `display` may be null (then no key is held); it must outlive this object otherwise.
  explicit X11KeyState(X11Display* display) : display_(display) {}
  bool is_pressed(std::uint16_t mac_key) override;

 private:
  X11Display* display_;
};

}  // namespace velmora::host
