#pragma once
// What the dispatcher of the main channel reaches of the platform layer: the permission status, the capture
// check, the virtual displays, the hardware-codec configuration, privacy mode and the held keys. The per-user
// agent hands an implementation to its dispatcher; without one (the service's "_service" channel, which lets none
// of these requests through) the rows answer as unknown keys and kinds do.
//
// Threads: every method runs on the IPC server's thread; the awaitables never block it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/clock.hpp"

namespace service::ipc {

class MainChannelPlatform {
 public:
  virtual ~MainChannelPlatform() = default;

  // Starts what runs beside the main channel's server (the virtual-display keeper); called once when it starts.
  virtual void start(velmora::async::Clock& clock) = 0;

  // The JSON text of the permission status ("pid", "installed", "screen", "accessibility", "input", "microphone").
  virtual std::string permission_status_json() = 0;
  // Whether the main display can be captured, decided within 750 ms.
  virtual boost::asio::awaitable<bool> capture_check(velmora::async::Clock& clock) = 0;

  // The published virtual-display state as JSON text.
  virtual std::string virtual_display_state_json() = 0;
  // Stops every virtual display and stores "N" under "velmora-virtual-display"; the failure's text, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> stop_all_virtual_displays(
      velmora::async::Clock& clock) = 0;

  virtual void start_hwcodec_check() = 0;
  virtual void set_hwcodec_config(std::string_view json) = 0;
  // None when no configuration was set in this process; "" when it cannot be written.
  virtual std::optional<std::string> hwcodec_config_json() = 0;

  virtual void switch_privacy_mode_impl(std::string_view key) = 0;
  // The close request: every held key released; privacy mode off for any connection.
  virtual void release_held_keys_at_exit() = 0;
  virtual void turn_off_privacy_mode() = 0;
};

}  // namespace service::ipc
