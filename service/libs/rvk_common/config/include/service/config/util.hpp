#pragma once
// Small shared operations of the configuration library that touch no configuration file.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/async/clock.hpp"

namespace service::config {

// One comparable number of a version text: release pieces times 1000 each, the last one times ten, plus the
// build piece after the first "-". Never fails; checked arithmetic: a result beyond the 64-bit range saturates.
std::int64_t get_version_number(std::string_view version);
// The effective user's name; "Unknown" when it cannot be had, is empty or is not UTF-8.
std::string current_username_or_unknown();
// The running executable lies under "<Applications>/<app>.app" (a text prefix test).
bool is_installed();
// Waits the given seconds on `clock` (no time for a negative or NaN value); abandoning the wait cancels it.
boost::asio::awaitable<void> sleep_seconds(velmora::async::Clock& clock, float seconds);

}  // namespace service::config
