/*
 * Routes each read, write and lock check by key: kLocalOtherDefault goes to the local option
 * calls, any other key to the user default calls. Keys are not checked against the table, so an
 * unlisted one is handled as a user default.
 */
#include "velmora/ui/common/setting_widgets/other_default_settings.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

constexpr OtherDefaultSetting kOtherDefaults[] = {
    {"View Mode", "view_only"},
    {"show_monitors_tip", "show_monitors_toolbar"},
    {"Collapse toolbar", "collapse_toolbar"},
    {"Show remote cursor", "show_remote_cursor"},
    {"Follow remote cursor", "follow_remote_cursor"},
    {"Follow remote window focus", "follow_remote_window"},
    {"Zoom cursor", "zoom-cursor"},
    {"Show quality monitor", "show_quality_monitor"},
    {"Mute", "disable_audio"},
    {"Enable file copy and paste", "enable-file-copy-paste"},
    {"Disable clipboard", "disable_clipboard"},
    {"Lock after session end", "lock_after_session_end"},
    {"Privacy mode", "privacy_mode"},
    {"True color (4:4:4)", "i444"},
    {"Reverse mouse wheel", "reverse_mouse_wheel"},
    {"swap-left-right-mouse", "swap-left-right-mouse"},
    {"Show displays as individual windows", "displays_as_individual_windows"},
    {"Use all my displays for the remote session", "use_all_my_displays_for_the_remote_session"},
    {"Keep terminal sessions on disconnect", "terminal-persistent"},
    {"Allow terminal apps to copy to clipboard", "allow-terminal-clipboard-write"},
};

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const OtherDefaultSetting> other_default_settings() { return kOtherDefaults; }

std::string get_other_default_setting_option(bridge::ParlaneImpl& core, const std::string& key) {
  return (key == kLocalOtherDefault ? core.mainGetLocalOption(key) : core.mainGetUserDefaultOption(key)).value_or("");
}

// key and value are taken by value so that they live in the coroutine's frame across the await;
// core is a reference and must outlive the task.
runtime::Task<bridge::CoreResult<void>> set_other_default_setting_option(bridge::ParlaneImpl& core, std::string key,
                                                                         std::string value) {
  if (key == kLocalOtherDefault) {
    // An empty value is stored here as "N", whereas the branch below would pass "" on as it is.
    auto set = core.mainSetLocalOption(key, value == "Y" ? "Y" : "N");
    co_return co_await std::move(set);
  }
  auto set = core.mainSetUserDefaultOption(key, value);
  co_return co_await std::move(set);
}

bool is_other_default_setting_read_only(CommonHelpers& common, bridge::ParlaneImpl& core, const std::string& key) {
  if (common.isOptionFixed(key).value_or(false)) return true;
  // An absent answer counts as not locked, here and in the check above.
  return key == kLocalOtherDefault && core.isDisableSettings().value_or(false);
}

}  // namespace velmora::ui::common::setting_widgets
