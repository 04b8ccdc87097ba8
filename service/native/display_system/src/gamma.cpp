// Gamma tables of the stand-in: a display's table is kept in the shared state (none means the system's own
// identity table), so another process (a test) sees what the screen would show.
#include "service/display_system/gamma.hpp"

#include "records.hpp"
#include "service/display_system/state.hpp"

namespace service::display_system {

namespace {

// Reads and writes whole tables in the shared state; a display that is unknown, offline or of
// capacity 0 has no table to read or write.
class StandInGammaTables final : public GammaTables {
 public:
  std::uint32_t capacity(DisplayId display) override {
    auto record = detail::display_of(*state_store().snapshot(), display);
    return record && record->online ? record->gamma_capacity : 0;
  }
  std::optional<GammaTable> read(DisplayId display, std::uint32_t capacity) override {
    auto record = detail::display_of(*state_store().snapshot(), display);
    if (!record || !record->online || record->gamma_capacity == 0 || record->has("gamma_read_fails")) {
      return std::nullopt;
    }
    // With no stored table, the identity table is built at the display's own capacity, not the
    // caller's.
    GammaTable table = record->gamma ? *record->gamma : detail::identity_gamma(record->gamma_capacity);
    // The table is cut, not resampled: 256 entries read with a capacity of 16 give the first 16.
    // Testing red is enough, as write accepts only channels of equal length.
    if (table.red.size() > capacity) {
      table.red.resize(capacity);
      table.green.resize(capacity);
      table.blue.resize(capacity);
    }
    return table;
  }
  int write(DisplayId display, const GammaTable& table) override {
    int result = kGammaFailure;
    state_store().update([&](nlohmann::json& state) {
      auto record = detail::display_of(state, display);
      nlohmann::json* entry = detail::display_entry(state, display);
      // Checked inside the update, so the display tested is the one written. Shorter tables pass:
      // at a capacity of 256, 128 entries per channel are accepted and 257 are refused.
      if (!record || entry == nullptr || !record->online || record->gamma_capacity == 0 ||
          record->has("gamma_write_fails") || table.red.size() != table.green.size() ||
          table.red.size() != table.blue.size() || table.red.size() > record->gamma_capacity) {
        return;
      }
      (*entry)["gamma"] = detail::gamma_to_json(table);
      result = kGammaSuccess;
    });
    return result;
  }
  void restore_colorsync_settings() override {
    state_store().update([](nlohmann::json& state) {
      if (!state.contains("displays") || !state["displays"].is_array()) return;
      for (auto& entry : state["displays"]) {
        // Covers offline displays too. Entries that are not objects are skipped, because setting a
        // key on a number or string would throw.
        if (entry.is_object()) entry["gamma"] = nullptr;
      }
    });
  }
};

}  // namespace

GammaTables& gamma_tables() {
  static StandInGammaTables* instance = new StandInGammaTables();
  return *instance;
}

}  // namespace service::display_system
