#pragma once
// The on/off defaults a new remote session starts with, in their order, and how each is read, written and locked:
// every entry is a session default of the user but the last, "allow-terminal-clipboard-write", which is a local
// option of this computer. Values are texts; "Y" means on.

#include <span>
#include <string>
#include <string_view>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::common {
class CommonHelpers;
}

namespace velmora::ui::common::setting_widgets {

struct OtherDefaultSetting {
  std::string_view label;  // translation key
  std::string_view key;
};

// The table, the same on every call.
std::span<const OtherDefaultSetting> other_default_settings();
// The entry kept as a local option of this computer.
inline constexpr std::string_view kLocalOtherDefault = "allow-terminal-clipboard-write";

// The stored text: the local option for the local entry, else the user default option ("" when the core is
// unreachable).
std::string get_other_default_setting_option(bridge::ParlaneImpl& core, const std::string& key);
// Stores `value`: the local entry as "Y" when `value` is "Y" and "N" otherwise; every other entry unchanged.
runtime::Task<bridge::CoreResult<void>> set_other_default_setting_option(bridge::ParlaneImpl& core, std::string key,
                                                                         std::string value);
// True when the entry is fixed; the local entry also while settings are disabled.
bool is_other_default_setting_read_only(CommonHelpers& common, bridge::ParlaneImpl& core, const std::string& key);

}  // namespace velmora::ui::common::setting_widgets
