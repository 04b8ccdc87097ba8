// Privacy mode: every online display's gamma table saved and replaced by zeros, an event tap that drops local
// input, and a watch of display changes while it is on.
#include "service/macos/privacy_blackout.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log_module.hpp"
#include "service/display_system/dispatch.hpp"
#include "service/display_system/displays.hpp"
#include "service/display_system/gamma.hpp"
#include "service/macos/exports.hpp"
#include "velmora/log/log.hpp"

namespace service::macos {

namespace {

namespace ds = service::display_system;
using namespace std::chrono_literals;

// Event types the tap filters: mouse buttons, moves and drags, key down and up, scroll wheel.
constexpr std::uint64_t kInputEventMask = 0x0E400CFE;
constexpr std::int64_t kOwnInputMark = 100;

struct BlackoutState {
  std::map<std::string, std::vector<float>> saved_gamma;  // red n, green n, blue n
  bool active = false;
  bool shutdown_requested = false;
  std::uint64_t monitor_start_ms = 0;
  bool monitor_scheduled = false;
};

struct Privacy {
  std::mutex set_mutex;      // serialises MacSetPrivacyMode
  std::mutex state_mutex;    // the privacy lock: guards state
  BlackoutState state;
  // Touched on the main queue only.
  std::shared_ptr<ds::EventTap> tap;
  std::shared_ptr<ds::RunLoopSource> tap_source;
};

Privacy& privacy() {
  static Privacy* instance = new Privacy();
  return *instance;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ds::dispatch_clock().now().time_since_epoch()).count());
}

std::string display_uuid_text(ds::DisplayId display) {
  auto uuid = ds::displays().uuid(display);
  // The canonical string goes through a 128-byte buffer; one that does not fit gives no text.
  if (!uuid || uuid->size() >= 128) return {};
  return *uuid;
}

// Every online display, however many: the count is asked first and the list made that long, so no display is
// left visible (the 32-entry lists of the virtual-display checks are theirs alone). None when it cannot be read.
std::optional<std::vector<ds::DisplayId>> read_online_displays() {
  constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();
  return ds::displays().online_displays(kAll);
}

// For the restore and the monitor, an unreadable list finds no display.
std::vector<ds::DisplayId> online_display_list() {
  return read_online_displays().value_or(std::vector<ds::DisplayId>{});
}

ds::GammaTable zero_table(std::uint32_t capacity) {
  ds::GammaTable table;
  table.red.assign(capacity, 0.0f);
  table.green.assign(capacity, 0.0f);
  table.blue.assign(capacity, 0.0f);
  return table;
}

// The display's table as it is saved: its red, then green, then blue samples; none when it cannot be read.
std::optional<std::vector<float>> read_table_samples(ds::DisplayId display, std::uint32_t capacity) {
  auto table = ds::gamma_tables().read(display, capacity);
  if (!table) return std::nullopt;
  std::vector<float> samples = table->red;
  samples.insert(samples.end(), table->green.begin(), table->green.end());
  samples.insert(samples.end(), table->blue.begin(), table->blue.end());
  return samples;
}

// Turning on saves the table of a display not saved yet; one that cannot be had is logged and left unsaved.
void save_table_for_turn_on(BlackoutState& state, ds::DisplayId display, const std::string& uuid) {
  const std::uint32_t capacity = ds::gamma_tables().capacity(display);
  if (capacity == 0) {
    VELMORA_LOG_WARN(kLogModule, "MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity, not supported",
                     display, uuid);
    return;
  }
  auto samples = read_table_samples(display, capacity);
  if (!samples) {
    VELMORA_LOG_WARN(kLogModule, "MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", display,
                     uuid);
    return;
  }
  state.saved_gamma.emplace(uuid, std::move(*samples));
}

bool restore_saved_gamma(const BlackoutState& state) {
  bool ok = true;
  const auto online = online_display_list();
  for (const auto& saved : state.saved_gamma) {
    // Named references: a lambda may not capture a structured binding in C++20 as every compiler reads it.
    const auto& uuid = saved.first;
    const auto& samples = saved.second;
    auto found = std::find_if(online.begin(), online.end(),
                              [&](ds::DisplayId display) { return display_uuid_text(display) == uuid; });
    if (found == online.end()) {
      VELMORA_LOG_INFO(kLogModule, "Display with UUID {} no longer online, skipping gamma restore", uuid);
      continue;
    }
    const std::size_t n = samples.size() / 3;
    if (n == 0) continue;
    ds::GammaTable table{std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n)),
                         std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(n),
                                            samples.begin() + static_cast<std::ptrdiff_t>(2 * n)),
                         std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(2 * n),
                                            samples.begin() + static_cast<std::ptrdiff_t>(3 * n))};
    if (const int error = ds::gamma_tables().write(*found, table); error != ds::kGammaSuccess) {
      VELMORA_LOG_ERROR(kLogModule, "Failed to restore gamma for display (ID: {}, UUID: {}, error: {})", *found, uuid,
                        error);
      ok = false;
    }
  }
  return ok;
}

// Main queue only.
bool install_event_tap_on_main() {
  Privacy& p = privacy();
  if (p.tap) return true;
  auto& events = ds::event_system();
  auto tap = events.create_tap(kInputEventMask, [](ds::EventType type, const ds::Event& event) {
    return MyEventTapCallback(nullptr, type, event, nullptr);
  });
  if (!tap) return false;
  auto source = events.create_run_loop_source(tap);
  if (!source) return false;
  events.add_to_main_run_loop(source);
  tap->enable(true);
  p.tap = std::move(tap);
  p.tap_source = std::move(source);
  return true;
}

void remove_event_tap_on_main() {
  Privacy& p = privacy();
  if (!p.tap) return;
  p.tap->enable(false);
  if (p.tap_source) ds::event_system().remove_from_main_run_loop(p.tap_source);
  p.tap_source.reset();
  p.tap.reset();
}

bool install_event_tap() {
  bool installed = false;
  ds::main_queue().sync([&] { installed = install_event_tap_on_main(); });
  return installed;
}

void remove_event_tap() {
  ds::main_queue().sync([] { remove_event_tap_on_main(); });
}

void register_callback() { ds::displays().register_reconfiguration_callback(DisplayReconfigurationCallback, nullptr); }
void unregister_callback() { ds::displays().remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr); }

void blackout_monitor_tick();
void execute_deferred_shutdown();

// The caller holds the privacy lock.
void request_privacy_shutdown(BlackoutState& state, const char* reason) {
  if (state.shutdown_requested) return;
  state.shutdown_requested = true;
  VELMORA_LOG_WARN(kLogModule, "Privacy mode shutdown requested: {}", reason);
  ds::main_queue().async(execute_deferred_shutdown);
}

// The caller holds the privacy lock.
void start_blackout_monitor(BlackoutState& state, const char* reason) {
  state.monitor_start_ms = now_ms();
  VELMORA_LOG_INFO(kLogModule, "Starting blackout monitor: {}", reason);
  if (state.monitor_scheduled) return;
  state.monitor_scheduled = true;
  ds::main_queue().after(200ms, blackout_monitor_tick);
}

// Main queue.
void execute_deferred_shutdown() {
  Privacy& p = privacy();
  std::unique_lock lock(p.state_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    ds::main_queue().after(std::chrono::milliseconds(kBusyRetryMilliseconds), execute_deferred_shutdown);
    return;
  }
  BlackoutState& state = p.state;
  if (state.shutdown_requested && state.active) {
    VELMORA_LOG_WARN(kLogModule, "Executing deferred privacy mode shutdown");
    unregister_callback();
    remove_event_tap_on_main();
    restore_saved_gamma(state);
    ds::gamma_tables().restore_colorsync_settings();
    state.saved_gamma.clear();
    state.active = false;
    state.monitor_start_ms = 0;
    state.monitor_scheduled = false;
  }
  state.shutdown_requested = false;
}

// Main queue.
void blackout_monitor_tick() {
  Privacy& p = privacy();
  std::unique_lock lock(p.state_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    ds::main_queue().after(200ms, blackout_monitor_tick);
    return;
  }
  BlackoutState& state = p.state;
  if (!state.active) {
    state.monitor_scheduled = false;
    return;
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t deadline = state.monitor_start_ms + 5000;
  const auto online = online_display_list();
  for (ds::DisplayId display : online) {
    const std::uint32_t capacity = ds::gamma_tables().capacity(display);
    if (capacity == 0) continue;
    auto table = ds::gamma_tables().read(display, capacity);
    if (!table) continue;
    auto lit = [](const std::vector<float>& samples) {
      return std::any_of(samples.begin(), samples.end(), [](float v) { return v > 0.01f; });
    };
    if (lit(table->red) || lit(table->green) || lit(table->blue)) {
      VELMORA_LOG_INFO(kLogModule, "Gamma was restored by system, reapplying blackout");
      for (ds::DisplayId each : online) ApplyBlackoutToDisplay(each);
      break;
    }
  }
  if (now < deadline) {
    ds::main_queue().after(200ms, blackout_monitor_tick);
  } else {
    VELMORA_LOG_INFO(kLogModule, "Blackout monitoring period ended");
    state.monitor_scheduled = false;
  }
}

// Undoes a failed turn-on; the caller holds the privacy lock in `lock`, released around the tap removal.
void undo_turn_on(std::unique_lock<std::mutex>& lock, bool log_fallback) {
  BlackoutState& state = privacy().state;
  unregister_callback();
  lock.unlock();
  remove_event_tap();
  lock.lock();
  if (!restore_saved_gamma(state)) {
    if (log_fallback) {
      VELMORA_LOG_WARN(kLogModule,
                       "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings "
                       "as fallback");
    }
    ds::gamma_tables().restore_colorsync_settings();
  }
  state.saved_gamma.clear();
}

bool turn_on(std::unique_lock<std::mutex>& lock) {
  BlackoutState& state = privacy().state;
  if (state.active) return true;
  lock.unlock();
  const bool tapped = install_event_tap();
  lock.lock();
  if (!tapped) {
    VELMORA_LOG_ERROR(kLogModule, "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  register_callback();
  const auto listed = read_online_displays();
  if (!listed) {
    // No list names no display to black out: privacy mode would be on while every screen stays visible.
    VELMORA_LOG_ERROR(kLogModule,
                      "MacSetPrivacyMode: Failed to get the online display list, privacy mode requires all displays");
    undo_turn_on(lock, false);
    return false;
  }
  const auto& online = *listed;
  if (online.empty()) {
    state.active = true;
    return true;
  }
  // Every online display must go black: one that stays visible fails the whole turn-on.
  std::uint32_t attempted = 0, succeeded = 0;
  for (ds::DisplayId display : online) {
    const std::string uuid = display_uuid_text(display);
    if (uuid.empty()) {
      VELMORA_LOG_ERROR(kLogModule, "MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode requires all displays",
                        display);
      undo_turn_on(lock, false);
      return false;
    }
    ++attempted;
    if (!state.saved_gamma.contains(uuid)) save_table_for_turn_on(state, display, uuid);
    if (!state.saved_gamma.contains(uuid)) continue;
    const std::uint32_t capacity = ds::gamma_tables().capacity(display);
    if (capacity == 0) {
      VELMORA_LOG_WARN(kLogModule, "MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity for blackout",
                       display, uuid);
      continue;
    }
    if (const int error = ds::gamma_tables().write(display, zero_table(capacity)); error != ds::kGammaSuccess) {
      VELMORA_LOG_ERROR(kLogModule, "MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", display,
                        uuid, error);
      continue;
    }
    ++succeeded;
  }
  if (succeeded >= attempted) {
    state.active = true;
    return true;
  }
  VELMORA_LOG_ERROR(kLogModule, "MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)", succeeded,
                    attempted);
  undo_turn_on(lock, true);
  return false;
}

bool turn_off(std::unique_lock<std::mutex>& lock) {
  BlackoutState& state = privacy().state;
  if (!state.active) return true;
  unregister_callback();
  lock.unlock();
  remove_event_tap();
  lock.lock();
  const bool ok = restore_saved_gamma(state);
  ds::gamma_tables().restore_colorsync_settings();
  state.saved_gamma.clear();
  state.active = false;
  state.shutdown_requested = false;
  state.monitor_start_ms = 0;
  state.monitor_scheduled = false;
  return ok;
}

// Main queue; the privacy lock is held.
void handle_reconfiguration(BlackoutState& state, ds::DisplayId display, std::uint32_t flags) {
  if ((flags & ds::kReconfigurationAdd) != 0) {
    VELMORA_LOG_INFO(kLogModule, "Display {} added during privacy mode, applying blackout", display);
    const std::string uuid = display_uuid_text(display);
    if (uuid.empty()) {
      VELMORA_LOG_ERROR(kLogModule, "Failed to get UUID for newly added display {}, exiting privacy mode", display);
      request_privacy_shutdown(state, "Failed to get UUID for newly added display");
      return;
    }
    if (!state.saved_gamma.contains(uuid)) {
      const std::uint32_t capacity = ds::gamma_tables().capacity(display);
      if (capacity == 0) {
        VELMORA_LOG_ERROR(kLogModule,
                          "DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma table capacity, exiting "
                          "privacy mode",
                          display, uuid);
        request_privacy_shutdown(state, "Newly added display has zero gamma table capacity");
        return;
      }
      auto samples = read_table_samples(display, capacity);
      if (!samples) {
        VELMORA_LOG_ERROR(kLogModule,
                          "DisplayReconfigurationCallback: Failed to get gamma table for display {} (UUID: {}), exiting "
                          "privacy mode",
                          display, uuid);
        request_privacy_shutdown(state, "Failed to get gamma table for newly added display");
        return;
      }
      state.saved_gamma.emplace(uuid, std::move(*samples));
    }
    if (ApplyBlackoutToDisplay(display)) {
      start_blackout_monitor(state, "after new display added");
    } else {
      VELMORA_LOG_ERROR(kLogModule,
                        "DisplayReconfigurationCallback: Failed to blackout display {} (UUID: {}), exiting privacy mode",
                        display, uuid);
      request_privacy_shutdown(state, "Failed to blackout newly added display");
    }
  } else if ((flags & ds::kReconfigurationRemove) != 0) {
    VELMORA_LOG_INFO(kLogModule, "Display {} removed during privacy mode", display);
    start_blackout_monitor(state, "after display removal");
  } else if ((flags & ds::kReconfigurationSetMode) != 0) {
    VELMORA_LOG_INFO(kLogModule, "Display {} mode changed during privacy mode, reapplying blackout", display);
    start_blackout_monitor(state, "after display mode change");
  }
}

}  // namespace

std::optional<ds::Event> MyEventTapCallback(void*, ds::EventType type, const ds::Event& event, void*) {
  if (type == ds::EventType::TapDisabledByTimeout || type == ds::EventType::TapDisabledByUserInput) {
    if (type == ds::EventType::TapDisabledByTimeout) {
      VELMORA_LOG_WARN(kLogModule, "EventTap was disabled by timeout, re-enabling");
    } else {
      VELMORA_LOG_WARN(kLogModule, "EventTap was disabled by user input, re-enabling");
    }
    if (privacy().tap) privacy().tap->enable(true);
    return event;
  }
  if (event.source_user_data == kOwnInputMark ||
      event.source_state_id != static_cast<std::int64_t>(ds::EventSourceState::HidSystem)) {
    return event;
  }
  return std::nullopt;
}

PrivacyBlackoutView privacy_blackout_view() {
  Privacy& p = privacy();
  PrivacyBlackoutView view;
  {
    std::lock_guard lock(p.state_mutex);
    view.active = p.state.active;
    view.shutdown_requested = p.state.shutdown_requested;
    view.monitor_scheduled = p.state.monitor_scheduled;
    view.saved_tables = p.state.saved_gamma.size();
  }
  ds::main_queue().sync([&] { view.tap_installed = p.tap != nullptr; });
  return view;
}

}  // namespace service::macos

using namespace service::macos;

extern "C" bool MacSetPrivacyMode(std::int32_t on) {
  try {
    Privacy& p = privacy();
    std::lock_guard serial(p.set_mutex);
    std::unique_lock lock(p.state_mutex);
    return on != 0 ? turn_on(lock) : turn_off(lock);
  } catch (...) {
    return false;
  }
}

extern "C" bool ApplyBlackoutToDisplay(std::uint32_t display) {
  try {
    namespace ds = service::display_system;
    const std::uint32_t capacity = ds::gamma_tables().capacity(display);
    if (capacity == 0) {
      VELMORA_LOG_WARN(kLogModule, "ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, blackout not supported",
                       display);
      return false;
    }
    if (const int error = ds::gamma_tables().write(display, zero_table(capacity)); error != ds::kGammaSuccess) {
      VELMORA_LOG_ERROR(kLogModule, "ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})", display, error);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

extern "C" void DisplayReconfigurationCallback(std::uint32_t display, std::uint32_t flags, void* user) {
  try {
    namespace ds = service::display_system;
    if ((flags & ds::kReconfigurationBegin) != 0) return;
    Privacy& p = privacy();
    std::unique_lock lock(p.state_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Busy: a caller of MacSetPrivacyMode may be waiting for the main queue; look again at the next tick.
      ds::main_queue().after(std::chrono::milliseconds(kBusyRetryMilliseconds),
                             [display, flags, user] { DisplayReconfigurationCallback(display, flags, user); });
      return;
    }
    if (!p.state.active) return;
    handle_reconfiguration(p.state, display, flags);
  } catch (...) {
  }
}
