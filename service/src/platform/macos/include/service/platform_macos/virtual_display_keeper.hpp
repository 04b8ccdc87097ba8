#pragma once
// The virtual-display keeper: a loop that starts an owner when the option "velmora-virtual-display" is "Y", the
// console session is this user's and no owner runs; reaps owners that ended; and stops every owner once a real
// display has been active beside them for 5 seconds. And the request that stops every virtual display.
//
// Time: the 250 ms between cycles, the 5 s of another active display and every wait of the client run on the
// Clock handed in. Threads: the keeper runs on an executor of its own; it holds the owned-display list's lock for
// a whole cycle (a spawn included), so a request that needs the lock waits for the end of a cycle without
// holding up its thread (the lock is awaited).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/platform_macos/virtual_display_client.hpp"
#include "velmora/async/clock.hpp"

namespace service::platform_macos {

// Runs the keeper for ever (until its executor stops or the coroutine is cancelled).
boost::asio::awaitable<void> virtual_display_keeper(velmora::async::Clock& clock,
                                                    ExecutablePath executable = default_executable_path());

// Stops every owned display in list order; the first failure's text is published and returned. When all are
// stopped the option is set to "N" and the state republished.
boost::asio::awaitable<std::optional<std::string>> stop_all_virtual_displays(velmora::async::Clock& clock);

}  // namespace service::platform_macos
