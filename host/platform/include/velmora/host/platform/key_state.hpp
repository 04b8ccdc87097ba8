#pragma once
// Whether a key is held down at this moment, for the whole session (any keyboard, any application), by its
// macOS virtual key code. Main thread only.

#include <cstdint>

namespace velmora::host {

class KeyState {
 public:
  virtual ~KeyState() = default;
  virtual bool is_pressed(std::uint16_t mac_key) = 0;
};

}  // namespace velmora::host
