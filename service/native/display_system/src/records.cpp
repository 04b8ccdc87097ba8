/*
 * Turns the display entries of the JSON state into typed records and back, with defaults for
 * members that are absent or of the wrong type. Reading goes from displays_of through record_of to
 * mode_of, and a lookup by id searches that same filtered list. Code that changes a display takes
 * a pointer to the raw entry instead, so members the records do not model survive the change.
 */
#include "records.hpp"

#include <unistd.h>

namespace service::display_system::detail {

bool DisplayRecord::has(std::string_view fault) const {
  for (const auto& item : faults) {
    if (item.is_string() && item.get_ref<const std::string&>() == fault) return true;
  }
  return false;
}

std::optional<DisplayMode> DisplayRecord::current_mode() const {
  // No mode comes back when the state names none, when the fault hides it, or when the id matches
  // no listed mode. With repeated ids the first entry wins.
  if (!current || has("current_unreadable")) return std::nullopt;
  for (const auto& record : modes) {
    if (record.mode.io_mode_id == *current) return record.mode;
  }
  return std::nullopt;
}

std::optional<ModeRecord> mode_of(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = member_unsigned(entry, "id");
  auto width = member_unsigned(entry, "width");
  auto height = member_unsigned(entry, "height");
  // An id beyond 32 bits is refused and not cut down: 4294967297 would otherwise become 1 and pass
  // for another mode.
  if (!id || *id > UINT32_MAX || !width || !height) return std::nullopt;
  ModeRecord record;
  record.mode.io_mode_id = static_cast<std::uint32_t>(*id);
  record.mode.width = *width;
  record.mode.height = *height;
  // Without pixel sizes the mode counts as unscaled, so 1280 by 800 also has 1280 by 800 pixels.
  record.mode.pixel_width = member_unsigned(entry, "pixel_width").value_or(*width);
  record.mode.pixel_height = member_unsigned(entry, "pixel_height").value_or(*height);
  record.mode.refresh_rate = member_number(entry, "refresh").value_or(60.0);
  record.mode.pixel_encoding = member_string(entry, "encoding").value_or("--------RRRRRRRRGGGGGGGGBBBBBBBB");
  record.mode.usable_for_desktop = member_bool(entry, "usable").value_or(true);
  record.duplicate = member_bool(entry, "duplicate").value_or(false);
  return record;
}

nlohmann::json mode_to_json(const DisplayMode& mode, bool duplicate) {
  return {{"id", mode.io_mode_id},
          {"width", mode.width},
          {"height", mode.height},
          {"pixel_width", mode.pixel_width},
          {"pixel_height", mode.pixel_height},
          {"refresh", mode.refresh_rate},
          {"encoding", mode.pixel_encoding},
          {"usable", mode.usable_for_desktop},
          {"duplicate", duplicate}};
}

namespace {

// One item that is no number rejects the whole array, while an empty array gives an empty vector
// and not nullopt.
std::optional<std::vector<float>> floats(const nlohmann::json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(array.size());
  for (const auto& item : array) {
    if (!item.is_number()) return std::nullopt;
    out.push_back(item.get<float>());
  }
  return out;
}

std::optional<DisplayRecord> record_of(const nlohmann::json& entry) {
  auto id = member_unsigned(entry, "id");
  if (!id || *id > UINT32_MAX) return std::nullopt;
  DisplayRecord record;
  record.id = static_cast<DisplayId>(*id);
  record.uuid = member_string(entry, "uuid");
  record.online = member_bool(entry, "online").value_or(true);
  record.active = member_bool(entry, "active").value_or(true);
  const auto& bounds = member_array(entry, "bounds");
  // The size is tested first because indexing a const array past its end is undefined. Anything
  // but four numbers leaves the default bounds.
  if (bounds.size() == 4 && bounds[0].is_number() && bounds[1].is_number() && bounds[2].is_number() &&
      bounds[3].is_number()) {
    record.bounds = Rect{bounds[0].get<double>(), bounds[1].get<double>(), bounds[2].get<double>(),
                         bounds[3].get<double>()};
  }
  record.scale = member_number(entry, "scale").value_or(1.0);
  for (const auto& mode : member_array(entry, "modes")) {
    // An unreadable mode is left out without losing the display or its other modes.
    if (auto parsed = mode_of(mode)) record.modes.push_back(std::move(*parsed));
  }
  if (auto current = member_unsigned(entry, "current"); current && *current <= UINT32_MAX) {
    record.current = static_cast<std::uint32_t>(*current);
  }
  // A negative, missing or larger value keeps the record's default of 256.
  if (auto capacity = member_unsigned(entry, "gamma_capacity"); capacity && *capacity <= 65536) {
    record.gamma_capacity = static_cast<std::uint32_t>(*capacity);
  }
  const auto& gamma = member_object(entry, "gamma");
  auto red = floats(member_array(gamma, "red"));
  auto green = floats(member_array(gamma, "green"));
  auto blue = floats(member_array(gamma, "blue"));
  // A missing channel reads as an empty array, so 256 red samples without blue ones fail the size
  // comparison and no table is set. A null "gamma" reads as an empty object and also means no
  // table.
  if (!gamma.empty() && red && green && blue && red->size() == green->size() && red->size() == blue->size()) {
    record.gamma = GammaTable{std::move(*red), std::move(*green), std::move(*blue)};
  }
  record.owner_pid = member_integer(entry, "owner_pid");
  record.faults = member_array(entry, "faults");
  // Has to come after the faults are read; it overrules the entry's own "online" member.
  if (record.has("offline")) record.online = false;
  return record;
}

}  // namespace

std::vector<DisplayRecord> displays_of(const nlohmann::json& state) {
  std::vector<DisplayRecord> out;
  for (const auto& entry : member_array(state, "displays")) {
    auto record = record_of(entry);
    if (!record) continue;
    // Entries without an owner are ordinary displays and stay whatever processes end.
    if (record->owner_pid && !process_alive(*record->owner_pid)) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

std::optional<DisplayRecord> display_of(const nlohmann::json& state, DisplayId id) {
  for (auto& record : displays_of(state)) {
    if (record.id == id) return std::move(record);
  }
  return std::nullopt;
}

// The pointer leads into the given state and holds only until its "displays" array is changed.
// Unlike displays_of, this does not look at the owner, so an entry whose owner ended is still
// found.
nlohmann::json* display_entry(nlohmann::json& state, DisplayId id) {
  if (!state.is_object()) return nullptr;
  auto it = state.find("displays");
  if (it == state.end() || !it->is_array()) return nullptr;
  for (auto& entry : *it) {
    if (member_unsigned(entry, "id") == std::optional<std::uint64_t>(id)) return &entry;
  }
  return nullptr;
}

void drop_ended_owners(nlohmann::json& state) {
  if (!state.is_object()) return;
  auto it = state.find("displays");
  if (it == state.end() || !it->is_array()) return;
  // Builds a new array from the entries to keep, so nothing is erased from the array being walked.
  // Order is preserved.
  nlohmann::json kept = nlohmann::json::array();
  for (auto& entry : *it) {
    auto owner = member_integer(entry, "owner_pid");
    if (owner && !process_alive(*owner)) continue;
    kept.push_back(std::move(entry));
  }
  *it = std::move(kept);
}

nlohmann::json gamma_to_json(const GammaTable& table) {
  return {{"red", table.red}, {"green", table.green}, {"blue", table.blue}};
}

GammaTable identity_gamma(std::uint32_t samples) {
  GammaTable table;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // Spreads the samples evenly from 0 to 1: of 256 samples, number 51 is 51/255 = 0.2. A single
    // sample would divide by zero and gets 1 instead.
    const float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
    table.red.push_back(v);
    table.green.push_back(v);
    table.blue.push_back(v);
  }
  return table;
}

bool machine_fault(const nlohmann::json& state, std::string_view fault) { return has_fault(state, fault); }

void record_prompt(std::string_view kind) {
  // Appending inside update works on the newest document, so prompts already recorded by other
  // processes sharing the directory are kept.
  state_store().update([&](nlohmann::json& state) {
    if (!state.contains("prompts") || !state["prompts"].is_array()) state["prompts"] = nlohmann::json::array();
    state["prompts"].push_back({{"kind", kind}, {"pid", ::getpid()}});
  });
}

}  // namespace service::display_system::detail
