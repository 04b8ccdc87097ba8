// Displays of the stand-in: everything is read from the shared state; changes made in this process are reported
// to this process's reconfiguration callbacks.
#include "service/display_system/displays.hpp"

#include <algorithm>
#include <mutex>

#include "records.hpp"
#include "reconfiguration.hpp"
#include "service/display_system/state.hpp"

namespace service::display_system {

namespace {

using detail::display_of;
using detail::displays_of;

// Sets the current mode of a display when the mode is one of its own; false when the change does not take.
bool apply_mode(DisplayId display, const DisplayMode& mode) {
  // The flag carries the outcome out of the update, so the callbacks below run after update has
  // returned and hear about a mode only when it was really written.
  bool applied = false;
  state_store().update([&](nlohmann::json& state) {
    auto record = display_of(state, display);
    nlohmann::json* entry = detail::display_entry(state, display);
    // An unknown or offline display, or one flagged so that modes do not take, leaves the state
    // untouched and applied false.
    if (!record || entry == nullptr || !record->online || record->has("mode_does_not_take")) return;
    // Modes are matched by io_mode_id alone; the caller's width and height are not compared. With
    // modes 1, 2 and 3 on record, a request for mode 9 matches nothing, so no callback fires and
    // the result is false.
    for (const auto& candidate : record->modes) {
      if (candidate.mode.io_mode_id == mode.io_mode_id) {
        (*entry)["current"] = mode.io_mode_id;
        applied = true;
        return;
      }
    }
  });
  if (applied) detail::notify_reconfiguration(display, kReconfigurationSetMode);
  return applied;
}

// Queues mode changes and writes nothing to the state until complete_for_session, which checks
// every queued display before it applies the first change.
class StandInConfiguration final : public DisplayConfiguration {
 public:
  bool configure(DisplayId display, const DisplayMode& mode) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record || record->has("configure_fails")) return false;
    // The mode itself is not checked here; apply_mode looks it up later. A display configured
    // twice keeps both entries, applied in call order.
    changes_.emplace_back(display, mode);
    return true;
  }
  bool complete_for_session() override {
    // Moving the queue out means a second completion finds nothing to do and returns true. The
    // clear is needed because a moved-from vector has no guaranteed content.
    auto changes = std::move(changes_);
    changes_.clear();
    // This first pass keeps completion all or nothing for these failures: with two changes where
    // the second display has complete_fails, the result is false and the first display is not
    // changed either.
    for (const auto& [display, mode] : changes) {
      auto record = display_of(*state_store().snapshot(), display);
      if (!record || record->has("complete_fails")) return false;
    }
    // Each display gets the begin notification before its change; the set-mode one follows from
    // apply_mode only if the mode took.
    for (const auto& [display, mode] : changes) {
      detail::notify_reconfiguration(display, kReconfigurationBegin);
      apply_mode(display, mode);  // a mode that does not take leaves the display as it was, as the real system may
    }
    return true;
  }
  void cancel() override { changes_.clear(); }

 private:
  std::vector<std::pair<DisplayId, DisplayMode>> changes_;
};

class StandInDisplays final : public Displays {
 public:
  // No value means the list could not be read, while an empty list means that no display is online
  // or max is 0.
  std::optional<std::vector<DisplayId>> online_displays(std::uint32_t max) override {
    // The reference below points into this snapshot, so the local has to hold it for the whole
    // loop.
    const auto snapshot = state_store().snapshot();
    const auto& state = *snapshot;
    if (detail::machine_fault(state, "online_list_fails")) return std::nullopt;
    std::vector<DisplayId> ids;
    for (const auto& record : displays_of(state)) {
      if (!record.online) continue;
      // Offline displays are skipped before this test, so they do not use up max. With A online, B
      // offline, C and D online and a max of 2, the result is A and C.
      if (ids.size() >= max) break;
      ids.push_back(record.id);
    }
    return ids;
  }
  bool is_online(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    return record && record->online;
  }
  bool is_active(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    return record && record->online && record->active;
  }
  std::size_t pixels_wide(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    // Zero covers an unknown display, an offline one and, below, one without a current mode.
    if (!record || !record->online) return 0;
    auto mode = record->current_mode();
    return mode ? mode->width : 0;
  }
  std::size_t pixels_high(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record || !record->online) return 0;
    auto mode = record->current_mode();
    return mode ? mode->height : 0;
  }
  Rect bounds(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record) return {};
    // The recorded origin is kept and only the size is replaced: an origin of (1440, 0) with a
    // current mode of 1920 by 1080 gives (1440, 0, 1920, 1080). Unlike the pixel sizes, this also
    // answers for an offline display.
    Rect bounds = record->bounds;
    // The bounds follow the current mode's size in points.
    if (auto mode = record->current_mode()) {
      bounds.width = static_cast<double>(mode->width);
      bounds.height = static_cast<double>(mode->height);
    }
    return bounds;
  }
  DisplayId main_display() override {
    const auto snapshot = state_store().snapshot();
    const auto& state = *snapshot;
    // The range is tested before the cast, so a number above UINT32_MAX falls through to the first
    // display instead of being narrowed to some other id.
    if (auto main = member_unsigned(state, "main_display"); main && *main <= UINT32_MAX) {
      // The named display must have a record but need not be online.
      if (display_of(state, static_cast<DisplayId>(*main))) return static_cast<DisplayId>(*main);
    }
    auto all = displays_of(state);
    return all.empty() ? 0 : all.front().id;
  }
  std::optional<std::string> uuid(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record || record->has("no_uuid")) return std::nullopt;
    return record->uuid;
  }
  std::optional<std::vector<DisplayMode>> copy_modes(DisplayId display, bool include_duplicates) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record || !record->online || record->has("modes_unreadable")) return std::nullopt;
    std::vector<DisplayMode> modes;
    for (const auto& mode : record->modes) {
      // Duplicates are left out unless asked for; the order of the record is kept either way.
      if (mode.duplicate && !include_duplicates) continue;
      modes.push_back(mode.mode);
    }
    return modes;
  }
  std::optional<DisplayMode> current_mode(DisplayId display) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record || !record->online) return std::nullopt;
    return record->current_mode();
  }
  std::unique_ptr<DisplayConfiguration> begin_configuration() override {
    if (detail::machine_fault(*state_store().snapshot(), "begin_configuration_fails")) return nullptr;
    return std::make_unique<StandInConfiguration>();
  }
  // True means that the request was accepted, not that the mode took: the result of apply_mode is
  // not passed on, so a caller has to read current_mode to find out.
  bool set_display_mode(DisplayId display, const DisplayMode& mode) override {
    auto record = display_of(*state_store().snapshot(), display);
    if (!record || record->has("configure_fails")) return false;
    detail::notify_reconfiguration(display, kReconfigurationBegin);
    apply_mode(display, mode);
    return true;
  }
  std::vector<Screen> screens() override {
    std::vector<Screen> out;
    for (const auto& record : displays_of(*state_store().snapshot())) {
      if (record.online && record.active) out.push_back(Screen{record.id, record.scale});
    }
    return out;
  }
  void register_reconfiguration_callback(ReconfigurationCallback callback, void* user) override {
    detail::add_reconfiguration_callback(callback, user);
  }
  void remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) override {
    detail::remove_reconfiguration_callback(callback, user);
  }
  ConsoleSession console_session() override {
    const auto snapshot = state_store().snapshot();
    const auto& session = member_object(*snapshot, "session");
    ConsoleSession out;
    // A missing or too large user id leaves out.user_id at its default.
    if (auto uid = member_unsigned(session, "user_id"); uid && *uid <= UINT32_MAX) {
      out.user_id = static_cast<std::uint32_t>(*uid);
    }
    out.on_console = member_bool(session, "on_console");
    return out;
  }
};

}  // namespace

Displays& displays() {
  // The object is never deleted, so it stays usable by code that still runs while statics are
  // destroyed at exit. The other singletons here follow the same pattern.
  static StandInDisplays* instance = new StandInDisplays();
  return *instance;
}

}  // namespace service::display_system
