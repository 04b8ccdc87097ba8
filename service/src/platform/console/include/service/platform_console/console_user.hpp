#pragma once
// Who sits at the Mac, and whether an account may be chosen for pairing: the account name rules, the console
// user's name, and the check of a requested account against the allowed accounts and the console user.
//
// Threads: any; console_user_name asks the process's console session (it may block briefly on the user database).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/console_session/console_session.hpp"
#include "velmora/base/result.hpp"

namespace service::platform_console {

enum class AccountFailure {
  ConsoleUserUnavailable,
  InvalidAccountName,
  NotAllowedAccount,
  NotConsoleUser,
};

// 1 to 256 bytes; no Unicode white space at either end; no control character (U+0000-U+001F, U+007F-U+009F);
// none of "/", ";", "@", "\"; not "loginwindow" (exactly), not "system" or "root" (ASCII case ignored). A copy of
// the name when all hold.
velmora::Result<std::string, AccountFailure> validate_account_name(std::string_view name);

// Nobody (the login window, or any account of uid 0), a name that passes the rules, or a failure: no console owner, no
// account of that uid, a name that is not UTF-8 or longer than 1023 bytes (the conversion buffer), or one that
// fails the rules.
velmora::Result<std::optional<std::string>, AccountFailure> console_user_name(
    console_session::ConsoleSession& session = console_session::console_session());

// The requested name when it is valid, byte for byte one of the valid allowed names, and (with somebody at the
// console) that console user's name.
velmora::Result<std::string, AccountFailure> console_user_is_allowed_account(
    std::string_view requested, const std::vector<std::string>& allowed, const std::optional<std::string>& console);

}  // namespace service::platform_console
