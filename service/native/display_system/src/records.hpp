#pragma once
// The display entries of the state document as typed records (robust against any content), and their writing.

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/display_system/state.hpp"
#include "service/display_system/types.hpp"

namespace service::display_system::detail {

struct ModeRecord {
  DisplayMode mode;
  bool duplicate = false;  // listed only when duplicate low-resolution modes are asked for
};

struct DisplayRecord {
  DisplayId id = 0;
  std::optional<std::string> uuid;
  bool online = true;
  bool active = true;
  Rect bounds;
  double scale = 1.0;
  std::vector<ModeRecord> modes;
  std::optional<std::uint32_t> current;  // io mode id
  std::uint32_t gamma_capacity = 256;
  std::optional<GammaTable> gamma;       // none: the system's own (identity) table
  std::optional<std::int64_t> owner_pid;
  nlohmann::json faults = nlohmann::json::array();

  bool has(std::string_view fault) const;
  std::optional<DisplayMode> current_mode() const;
};

// Every display of the state with a usable id, minus virtual displays whose owner process ended.
std::vector<DisplayRecord> displays_of(const nlohmann::json& state);
std::optional<DisplayRecord> display_of(const nlohmann::json& state, DisplayId id);
// The entry of that id in the state's "displays" array, for changing it; null when there is none.
nlohmann::json* display_entry(nlohmann::json& state, DisplayId id);
// Drops virtual displays whose owner process ended.
void drop_ended_owners(nlohmann::json& state);

nlohmann::json mode_to_json(const DisplayMode& mode, bool duplicate = false);
std::optional<ModeRecord> mode_of(const nlohmann::json& entry);
nlohmann::json gamma_to_json(const GammaTable& table);
// The identity table of n samples.
GammaTable identity_gamma(std::uint32_t samples);

// Machine-wide faults.
bool machine_fault(const nlohmann::json& state, std::string_view fault);

// Appends {"kind": kind, "pid": this process} to the state's "prompts".
void record_prompt(std::string_view kind);

}  // namespace service::display_system::detail
