// The private virtual-display classes of the stand-in. A created display is an entry of the shared state with
// this process as its owner: readers drop it once the process ended, so it goes away with the process as the
// system's does. Faults ("virtual_display_api" member of the state):
//   "missing": class names or "Class.selector" names that do not exist;
//   "faults": "refuse" (no display), "raise" (an exception), "id_zero", "id_existing" (the id of an online
//             display), "settings_fail", "mode_object_fails";
//   "display_faults": faults the new display gets (see displays.hpp: "mode_does_not_take", ...).
#include "service/display_system/virtual_display_api.hpp"

#include <unistd.h>

#include "reconfiguration.hpp"
#include "records.hpp"
#include "service/display_system/state.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/uuid.hpp"

namespace service::display_system {

namespace {

struct ClassSelectors {
  std::string_view class_name;
  std::vector<std::string_view> selectors;
};

// What exists by default; the state's "missing" list takes names away at lookup, so this table is
// never changed.
const std::vector<ClassSelectors>& known_classes() {
  static const std::vector<ClassSelectors> classes = {
      {"CGVirtualDisplay", {"initWithDescriptor:", "applySettings:", "displayID"}},
      {"CGVirtualDisplayDescriptor",
       {"setName:", "setDispatchQueue:", "setMaxPixelsWide:", "setMaxPixelsHigh:", "setSizeInMillimeters:",
        "setVendorID:", "setProductID:", "setSerialNum:", "setSerialNumber:"}},
      {"CGVirtualDisplaySettings", {"setModes:", "setHiDPI:"}},
      {"CGVirtualDisplayMode", {"initWithWidth:height:refreshRate:"}},
  };
  return classes;
}

// Without that member this is an empty object, which means no faults and nothing missing.
const nlohmann::json& api_state(const nlohmann::json& state) { return member_object(state, "virtual_display_api"); }

bool listed(const nlohmann::json& array, std::string_view name) {
  for (const auto& item : array) {
    if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// Upper case, as the display system writes its UUIDs.
std::string random_uuid() { return velmora::ascii_upper(velmora::uuid_text(velmora::random_uuid_v4())); }

// With owns_entry false the object merely carries an id handed out by a fault. It then neither
// changes nor removes an entry, since that id may belong to a display someone else made.
class StandInVirtualDisplay final : public VirtualDisplay {
 public:
  explicit StandInVirtualDisplay(DisplayId id, bool owns_entry) : id_(id), owns_entry_(owns_entry) {}
  ~StandInVirtualDisplay() override {
    if (!owns_entry_) return;
    state_store().update([&](nlohmann::json& state) {
      auto& list = state["displays"];
      if (!list.is_array()) return;
      for (auto it = list.begin(); it != list.end(); ++it) {
        // Both id and owner must match, so an entry of the same id belonging to another process is
        // left alone.
        if (member_unsigned(*it, "id") == std::optional<std::uint64_t>(id_) &&
            member_integer(*it, "owner_pid") == std::optional<std::int64_t>(::getpid())) {
          // Erasing invalidates the iterator, so the loop has to end here.
          list.erase(it);
          break;
        }
      }
    });
    // Queued after the update, so a callback that reads the state no longer finds the display.
    detail::notify_reconfiguration(id_, kReconfigurationRemove);
  }
  DisplayId display_id() const override { return id_; }
  bool apply_settings(const VirtualDisplaySettings& settings) override {
    if (!owns_entry_) return false;
    bool applied = false;
    state_store().update([&](nlohmann::json& state) {
      // Leaves applied false, so the caller gets false and no callback is told of a change.
      if (has_fault(api_state(state), "settings_fail")) return;
      nlohmann::json* entry = detail::display_entry(state, id_);
      if (entry == nullptr) return;
      // The new list replaces the old one. Its first mode becomes the current one, and an empty
      // list sets "current" to null.
      nlohmann::json modes = nlohmann::json::array();
      // Numbering restarts at 1 with each call, so an id kept from earlier settings may name a
      // different mode afterwards.
      std::uint32_t next = 1;
      for (const auto& spec : settings.modes) {
        // With hidpi the pixel sizes double while the point sizes stay: 1920 by 1080 becomes 3840
        // by 2160 pixels.
        const std::size_t scale = settings.hidpi ? 2 : 1;
        DisplayMode mode{next++, spec.width, spec.height, spec.width * scale, spec.height * scale, spec.refresh_rate,
                         "--------RRRRRRRRGGGGGGGGBBBBBBBB", true};
        modes.push_back(detail::mode_to_json(mode));
      }
      (*entry)["modes"] = modes;
      (*entry)["current"] = modes.empty() ? nlohmann::json(nullptr) : modes[0]["id"];
      applied = true;
    });
    if (applied) detail::notify_reconfiguration(id_, kReconfigurationSetMode);
    return applied;
  }

 private:
  DisplayId id_;
  bool owns_entry_;
};

class StandInVirtualDisplayApi final : public VirtualDisplayApi {
 public:
  bool class_exists(std::string_view class_name) override {
    // The state is read at each call, so a change to "missing" shows at once. The temporary
    // snapshot lives until the condition is evaluated, which is as long as the references into it
    // are used.
    if (listed(member_array(api_state(*state_store().snapshot()), "missing"), class_name)) return false;
    for (const auto& known : known_classes()) {
      if (known.class_name == class_name) return true;
    }
    return false;
  }
  bool instances_respond_to(std::string_view class_name, std::string_view selector) override {
    // A class listed as missing responds to nothing, even if its selectors are not listed
    // themselves.
    if (!class_exists(class_name)) return false;
    // Builds the form used in the "missing" list, for example "CGVirtualDisplay.displayID". The
    // class name is part of it, so one entry takes the selector from one class only.
    const std::string qualified = std::string(class_name) + "." + std::string(selector);
    if (listed(member_array(api_state(*state_store().snapshot()), "missing"), qualified)) return false;
    for (const auto& known : known_classes()) {
      if (known.class_name != class_name) continue;
      for (auto name : known.selectors) {
        if (name == selector) return true;
      }
    }
    return false;
  }
  std::optional<VirtualDisplayModeSpec> make_mode(std::uint32_t width, std::uint32_t height,
                                                  double refresh_rate) override {
    // The fault is the sole reason for failure here; sizes and refresh rate are passed on
    // unchecked.
    if (has_fault(api_state(*state_store().snapshot()), "mode_object_fails")) return std::nullopt;
    return VirtualDisplayModeSpec{width, height, refresh_rate};
  }
  std::unique_ptr<VirtualDisplay> create(const VirtualDisplayDescriptor& descriptor) override {
    // Held in a variable because current and api are references into it. Another thread's update
    // may drop the store's own pointer meanwhile.
    const auto snapshot = state_store().snapshot();
    const auto& current = *snapshot;
    const auto& api = api_state(current);
    // The faults are tried in this order, so "raise" wins over "refuse" when both are set. None of
    // these paths adds an entry to the state.
    if (has_fault(api, "raise")) throw PrivateApiException("NSInvalidArgumentException");
    if (has_fault(api, "refuse")) return nullptr;
    if (has_fault(api, "id_zero")) return std::make_unique<StandInVirtualDisplay>(0, false);
    // If no display is online the loop finds nothing, and a new display is created as usual.
    if (has_fault(api, "id_existing")) {
      for (const auto& record : detail::displays_of(current)) {
        if (record.online) return std::make_unique<StandInVirtualDisplay>(record.id, false);
      }
    }
    DisplayId id = 0;
    // Choosing the id and adding the entry happen in one update, so two processes sharing the
    // state directory do not pick the same id.
    state_store().update([&](nlohmann::json& state) {
      // Readers merely skip entries of ended processes; here they are removed from the document.
      detail::drop_ended_owners(state);
      std::uint64_t next = member_unsigned(state, "next_display_id").value_or(2);
      // Takes the stored counter or one above the highest id in use, whichever is larger: a
      // counter of 2 with displays 1 and 5 gives 6, and 7 is stored. Storing it keeps the id of a
      // removed display from being given out again.
      for (const auto& record : detail::displays_of(state)) next = std::max<std::uint64_t>(next, record.id + 1ULL);
      id = static_cast<DisplayId>(next);
      state["next_display_id"] = next + 1;
      // The new display starts at the rightmost edge of the others, or at 0 if none reaches beyond
      // that. Next to a display at 0 that is 1512 wide, it gets x = 1512.
      double right = 0;
      for (const auto& record : detail::displays_of(state)) right = std::max(right, record.bounds.x + record.bounds.width);
      // The owner_pid ties the entry to this process. The display faults are copied, so later
      // changes to "display_faults" do not reach this display. It has no modes until settings are
      // applied.
      nlohmann::json entry = {
          {"id", id},
          {"uuid", random_uuid()},
          {"online", true},
          {"active", true},
          {"bounds", {right, 0, 0, 0}},
          {"scale", 1.0},
          {"modes", nlohmann::json::array()},
          {"current", nullptr},
          {"gamma_capacity", 256},
          {"gamma", nullptr},
          {"owner_pid", ::getpid()},
          {"name", descriptor.name},
          {"vendor_id", descriptor.vendor_id},
          {"product_id", descriptor.product_id},
          {"serial_num", descriptor.serial_num},
          {"faults", member_array(member_object(state, "virtual_display_api"), "display_faults")},
      };
      // The member may be absent or of another type, and push_back needs an array.
      if (!state.contains("displays") || !state["displays"].is_array()) state["displays"] = nlohmann::json::array();
      state["displays"].push_back(std::move(entry));
    });
    // Runs after the update, so callbacks already find the new entry in the state.
    detail::notify_reconfiguration(id, kReconfigurationAdd);
    return std::make_unique<StandInVirtualDisplay>(id, true);
  }
};

}  // namespace

VirtualDisplayApi& virtual_display_api() {
  static StandInVirtualDisplayApi* instance = new StandInVirtualDisplayApi();
  return *instance;
}

}  // namespace service::display_system
