#pragma once
// The dialogs of the security settings: change this device's ID, set and check the unlock PIN, edit the ID and IP
// whitelists; two-factor authentication, the Telegram bot and the trusted devices. All are shown in the dialog
// manager of the window's session object without a session (`globalFFI`).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// The change-ID rules in their order: starts with a letter, 6 to 16 characters, letters, digits, "_" and "-".
std::vector<std::unique_ptr<ValidationRule>> change_id_rules(const DialogEnvironment& env);

// How long the change-ID dialog waits for the core's outcome before it reports a time-out (the core answers " "
// while the change runs; without a bound a core that never finishes would keep the dialog busy for ever).
inline constexpr std::chrono::seconds kChangeIdTimeout{30};

void changeIdDialog(DialogEnvironment& env, OverlayDialogManager& manager);
void changeUnlockPinDialog(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& currentPin,
                           std::function<void()> onChanged);
void checkUnlockPinDialog(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& pin,
                          std::function<void()> onMatched);
// The product's PIN check before a security setting changes (520 wide): one obscured field "设置 PIN", focused at
// once, Enter submits. True once `matches` accepted the typed text; a wrong PIN shows "设置 PIN 不正确，请重试。" and
// the dialog stays. The typed text is cleared when the dialog has closed.
runtime::Task<bool> productUnlockPinDialog(OverlayDialogManager& manager, std::function<bool(const std::string&)> matches);
runtime::Task<void> changeIdWhiteList(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged);
runtime::Task<void> changeWhiteList(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged);

// The whitelist rules, for the dialogs and their tests.
// Splits at every run of white space (as JavaScript's \s), ",", ";" or line breaks.
std::vector<std::string> split_whitelist(std::string_view text);
// A character with a code point of 31 or less, or from 127 to 159, makes an ID entry invalid.
bool is_valid_id_entry(std::string_view entry);
// An IPv4 address with an optional prefix 1-32, or an IPv6 address (eight groups or with "::") with an optional
// prefix 1-128, exactly as the two patterns say.
bool is_valid_ip_entry(std::string_view entry);

}  // namespace velmora::ui::common
