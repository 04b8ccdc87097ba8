#pragma once
// Displays and their modes: the online list, a display's state, size, bounds and UUID, its modes and current mode,
// mode changes through a configuration, the screens with their backing scale, reconfiguration callbacks, and the
// window server's session of the console.
//
// Threads: any. Reconfiguration callbacks run on the main queue (display_system/dispatch.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/display_system/types.hpp"

namespace service::display_system {

// Bits of a reconfiguration callback's flags.
inline constexpr std::uint32_t kReconfigurationBegin = 0x1;
inline constexpr std::uint32_t kReconfigurationSetMode = 0x8;
inline constexpr std::uint32_t kReconfigurationAdd = 0x10;
inline constexpr std::uint32_t kReconfigurationRemove = 0x20;

using ReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags, void* user);

struct Screen {
  DisplayId number = 0;  // the screen's "NSScreenNumber"
  double backing_scale_factor = 1.0;
};

// The window server's dictionary of the current session; each entry may be missing.
struct ConsoleSession {
  std::optional<std::uint32_t> user_id;
  std::optional<bool> on_console;
};

// Mode changes made together; dropping it without complete_for_session() cancels them.
class DisplayConfiguration {
 public:
  virtual ~DisplayConfiguration() = default;
  virtual bool configure(DisplayId display, const DisplayMode& mode) = 0;
  virtual bool complete_for_session() = 0;
  virtual void cancel() = 0;
};

class Displays {
 public:
  virtual ~Displays() = default;

  // Up to `max` online displays; none when the list cannot be read.
  virtual std::optional<std::vector<DisplayId>> online_displays(std::uint32_t max) = 0;
  virtual bool is_online(DisplayId display) = 0;
  virtual bool is_active(DisplayId display) = 0;
  // The current mode's size as the display reports it (in points on a HiDPI display); 0 when offline.
  virtual std::size_t pixels_wide(DisplayId display) = 0;
  virtual std::size_t pixels_high(DisplayId display) = 0;
  virtual Rect bounds(DisplayId display) = 0;
  virtual DisplayId main_display() = 0;
  // The display's UUID in canonical text form; none when it has none.
  virtual std::optional<std::string> uuid(DisplayId display) = 0;
  // The modes in the system's order; none when they cannot be read.
  virtual std::optional<std::vector<DisplayMode>> copy_modes(DisplayId display, bool include_duplicates) = 0;
  virtual std::optional<DisplayMode> current_mode(DisplayId display) = 0;
  // None when a configuration cannot be begun.
  virtual std::unique_ptr<DisplayConfiguration> begin_configuration() = 0;
  // The plain mode change of one display, outside a configuration.
  virtual bool set_display_mode(DisplayId display, const DisplayMode& mode) = 0;
  virtual std::vector<Screen> screens() = 0;
  virtual void register_reconfiguration_callback(ReconfigurationCallback callback, void* user) = 0;
  virtual void remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) = 0;
  virtual ConsoleSession console_session() = 0;
};

Displays& displays();

}  // namespace service::display_system
