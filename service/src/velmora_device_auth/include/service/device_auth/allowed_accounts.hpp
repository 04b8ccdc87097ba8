#pragma once
// The accounts the local user allowed after finishing the set-up, and the gate that also requires the account of
// the console user while somebody is logged in there.
//
// Threads: any; reads options and the console state without a lock of its own.

#include <string>
#include <string_view>
#include <vector>

#include "service/console_session/console_session.hpp"

namespace service::device_auth {

// The option "velmora-allowed-accounts" as a JSON array of texts; anything else (empty included) gives no account.
std::vector<std::string> read_allowed_accounts();
// The parser of that option's text.
std::vector<std::string> parse_allowed_accounts(std::string_view text);

// "velmora-setup-complete" is exactly "Y", the console can be read, and the account is allowed (and is the
// console user's while somebody is at the console). Never fails: every problem answers false.
bool is_account_allowed_after_setup(std::string_view account,
                                    console_session::ConsoleSession& session = console_session::console_session());

}  // namespace service::device_auth
