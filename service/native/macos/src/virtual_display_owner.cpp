// The virtual display's owner and the display checks the keeper and the client use.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "json_lines.hpp"
#include "service/display_system/displays.hpp"
#include "service/display_system/virtual_display_api.hpp"
#include "service/macos/exports.hpp"

namespace service::macos {

namespace {

namespace ds = service::display_system;

bool virtual_display_api_available() {
  static const std::pair<const char*, std::vector<const char*>> required[] = {
      {"CGVirtualDisplay", {"initWithDescriptor:", "applySettings:", "displayID"}},
      {"CGVirtualDisplayDescriptor",
       {"setName:", "setDispatchQueue:", "setMaxPixelsWide:", "setMaxPixelsHigh:", "setSizeInMillimeters:",
        "setVendorID:", "setProductID:", "setSerialNum:"}},
      {"CGVirtualDisplaySettings", {"setModes:", "setHiDPI:"}},
      {"CGVirtualDisplayMode", {"initWithWidth:height:refreshRate:"}},
  };
  auto& api = ds::virtual_display_api();
  for (const auto& [class_name, selectors] : required) {
    if (!api.class_exists(class_name)) return false;
    for (const char* selector : selectors) {
      if (!api.instances_respond_to(class_name, selector)) return false;
    }
  }
  return true;
}

bool console_session_active() {
  const std::uint32_t euid = ::geteuid();
  if (euid == 0) return false;
  const auto session = ds::displays().console_session();
  return session.user_id && *session.user_id == euid && session.on_console && *session.on_console;
}

std::vector<ds::DisplayId> online_ids() {
  return ds::displays().online_displays(32).value_or(std::vector<ds::DisplayId>{});
}

// One summary per distinct size, in the system's order.
nlohmann::json display_mode_summaries(ds::DisplayId display) {
  nlohmann::json summaries = nlohmann::json::array();
  std::set<std::string> seen;
  for (const auto& mode : ds::displays().copy_modes(display, false).value_or(std::vector<ds::DisplayMode>{})) {
    char size[64];
    std::snprintf(size, sizeof size, "%zux%zu", mode.width, mode.height);
    if (!seen.insert(size).second) continue;
    summaries.push_back({{"width", mode.width},
                         {"height", mode.height},
                         {"pixel_width", mode.pixel_width},
                         {"pixel_height", mode.pixel_height}});
  }
  return summaries;
}

void print_owner_phase(const char* phase, nlohmann::json members = nlohmann::json::object()) {
  members["phase"] = phase;
  print_json_line(members);
}

std::uint32_t random_serial() {
  std::random_device device;
  const std::uint32_t serial = std::uniform_int_distribution<std::uint32_t>()(device);
  return serial == 0 ? 1 : serial;
}

bool stdin_is_terminal() { return ::isatty(0) == 1; }

void read_until_end_of_input() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::int32_t run_owner() {
  if (stdin_is_terminal() || !virtual_display_api_available() || !console_session_active()) return 1;
  auto& api = ds::virtual_display_api();
  auto& displays = ds::displays();
  const auto before = online_ids();

  ds::VirtualDisplayDescriptor descriptor;
  descriptor.name = "Velmora Display";
  descriptor.max_pixels_wide = 2560;
  descriptor.max_pixels_high = 1440;
  descriptor.vendor_id = 0x564C;
  descriptor.product_id = 0x4D56;
  descriptor.serial_num = random_serial();
  if (api.instances_respond_to("CGVirtualDisplayDescriptor", "setSerialNumber:")) {
    descriptor.serial_number = descriptor.serial_num;
  }
  descriptor.width_mm = 600;
  descriptor.height_mm = 337.5;
  // The display object: released on every return, which removes the display.
  std::unique_ptr<ds::VirtualDisplay> display = api.create(descriptor);
  if (!display) {
    print_owner_phase("creation_failed", {{"reason", "WindowServer refused virtual display"}});
    return 1;
  }
  const ds::DisplayId id = display->display_id();
  if (id == 0 || std::find(before.begin(), before.end(), id) != before.end()) {
    print_owner_phase("creation_failed", {{"reason", "Invalid or pre-existing display identifier"}});
    return 1;
  }

  static constexpr std::pair<std::uint32_t, std::uint32_t> kSizes[] = {{1920, 1080}, {2048, 1152}, {2560, 1440}};
  ds::VirtualDisplaySettings settings;
  for (const auto& [width, height] : kSizes) {
    if (auto mode = api.make_mode(width, height, 60.0)) settings.modes.push_back(*mode);
  }
  settings.hidpi = false;
  const bool applied = display->apply_settings(settings);
  // The window server takes its time to bring the display up: the owner runs its loop for a second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  print_owner_phase("created",
                    {{"display_id", id}, {"settings_applied", applied}, {"actual_modes", display_mode_summaries(id)}});
  if (!applied) return 1;

  for (const auto& size : kSizes) {
    // Named copies: a lambda may not capture a structured binding in C++20 as every compiler reads it.
    const std::uint32_t width = size.first;
    const std::uint32_t height = size.second;
    if (!displays.is_online(id)) return 1;
    auto modes = displays.copy_modes(id, false);
    if (!modes) return 1;
    auto match = std::find_if(modes->begin(), modes->end(),
                              [&](const ds::DisplayMode& m) { return m.width == width && m.height == height; });
    if (match == modes->end() || !displays.set_display_mode(id, *match)) return 1;
    auto now = displays.current_mode(id);
    const bool success = now && now->width == width && now->height == height;
    print_owner_phase("mode_checked", {{"display_id", id}, {"width", width}, {"height", height}, {"success", success}});
    if (!success) return 1;
  }
  print_owner_phase("owner_ready", {{"display_id", id}, {"modes", display_mode_summaries(id)}});
  read_until_end_of_input();
  return 0;
}

}  // namespace

}  // namespace service::macos

using namespace service::macos;
namespace ds = service::display_system;

extern "C" bool VelmoraVirtualDisplayAvailable() {
  try {
    return virtual_display_api_available() && console_session_active();
  } catch (...) {
    return false;
  }
}

extern "C" bool VelmoraVirtualDisplaySessionActive() {
  try {
    return console_session_active();
  } catch (...) {
    return false;
  }
}

extern "C" bool VelmoraVirtualDisplayOnline(std::uint32_t display) {
  try {
    const auto ids = online_ids();
    return std::find(ids.begin(), ids.end(), display) != ids.end();
  } catch (...) {
    return false;
  }
}

extern "C" bool VelmoraVirtualDisplayHasOtherActive(std::uint32_t display) {
  try {
    auto& displays = ds::displays();
    auto ids = displays.online_displays(32);
    // A full list of 32 may leave displays out: nothing is said about them.
    if (!ids || ids->empty() || ids->size() > 31) return false;
    return std::any_of(ids->begin(), ids->end(), [&](ds::DisplayId other) {
      return other != display && displays.is_active(other) && displays.pixels_wide(other) > 0 &&
             displays.pixels_high(other) > 0;
    });
  } catch (...) {
    return false;
  }
}

extern "C" std::int32_t VelmoraVirtualDisplayRunOwner() {
  try {
    return run_owner();
  } catch (const ds::PrivateApiException& e) {
    print_owner_phase("failed", {{"reason", "Private display API exception"}, {"type", e.type()}});
    return 1;
  } catch (...) {
    return 1;
  }
}
