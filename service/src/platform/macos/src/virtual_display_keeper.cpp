/*
 * Runs a cycle about every 250 ms that brings the list of owned displays, the stored option and
 * the published state into line. Each cycle drops ended owners, closes the displays once another
 * one has stayed active, and starts an owner if the option asks for it. stop_all_virtual_displays
 * closes them on request under the same list lock, so it cannot interleave with a cycle.
 */
#include "service/platform_macos/virtual_display_keeper.hpp"

#include "service/config/config.hpp"

namespace service::platform_macos {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kOption = "velmora-virtual-display";

// The keeper's own state: the start of the period in which another display is active, whether a start was
// tried while the option is "Y", and a spawn failure kept published until a spawn succeeds or the option changes.
struct KeeperState {
  std::optional<velmora::async::MonoTime> other_active_since;
  bool tried = false;
  std::optional<std::string> failure;
  std::string failure_option;  // the option's value when the failure happened
};

bool other_display_active(const std::vector<OwnedDisplay>& owners) {
  for (const auto& owner : owners) {
    if (display_checks().has_other_active(owner.display_id())) return true;
  }
  return false;
}

// One cycle with the list's lock held.
boost::asio::awaitable<void> keeper_cycle(std::vector<OwnedDisplay>& owners, KeeperState& keeper,
                                          velmora::async::Clock& clock, const ExecutablePath& executable) {
  // Reap owners that ended, keeping the order of the rest.
  for (std::size_t i = 0; i < owners.size();) {
    // An ended process may leave its display online for a moment, so the stop call waits up to 3 s
    // for it; the record is dropped whatever the result.
    if (owners[i].reap()) {
      co_await stop_display_owner(owners[i], clock);
      owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  const bool session = display_checks().session_active();
  bool stop = false;
  if (other_display_active(owners)) {
    if (!keeper.other_active_since) keeper.other_active_since = clock.now();
    // Another display first seen at 0 s triggers the stop in the first cycle at or after 5 s, and
    // one cycle without it restarts the count. With no active session the period is used up
    // without a stop.
    if (clock.now() - *keeper.other_active_since >= 5s) {
      keeper.other_active_since.reset();
      stop = session;
    }
  } else {
    keeper.other_active_since.reset();
  }
  if (stop) {
    // The ids are copied first because close_owned_display erases from owners, which would
    // invalidate a loop over it.
    std::vector<std::uint32_t> ids;
    for (const auto& owner : owners) ids.push_back(owner.display_id());
    for (std::uint32_t id : ids) co_await close_owned_display(owners, id, clock);  // failures are ignored
    config::Config::set_option(kOption, owners.empty() ? "N" : "Y");
  }
  const std::string option = config::Config::get_option(kOption);
  const bool enabled = option == "Y";
  if (keeper.failure && option != keeper.failure_option) keeper.failure.reset();
  // tried limits this to one attempt while the option stays "Y", so neither a failed start nor an
  // owner that ends later causes a restart each cycle.
  if (session && enabled && owners.empty() && !keeper.tried) {
    auto created = co_await create_owned_display(clock, executable);
    keeper.tried = true;
    if (!created) {
      keeper.failure = created.error();
      keeper.failure_option = option;
      publish_virtual_display_state(owners, *keeper.failure);
      co_return;
    }
    keeper.failure.reset();
    owners.push_back(std::move(*created));
  }
  if (owners.size() == 1 && !display_checks().has_other_active(owners.front().display_id())) {
    config::Config::set_option(kOption, "Y");
  }
  publish_virtual_display_state(owners, keeper.failure.value_or(""));
  // Leaving "Y" clears the flag, so switching the option back on permits a new attempt.
  keeper.tried = keeper.tried && enabled;
}

}  // namespace

boost::asio::awaitable<void> virtual_display_keeper(velmora::async::Clock& clock, ExecutablePath executable) {
  OwnedDisplays& list = owned_displays();
  {
    auto guard = co_await list.lock.lock();
    publish_virtual_display_state({}, "");
  }
  KeeperState keeper;
  for (;;) {
    {
      auto guard = co_await list.lock.lock();
      co_await keeper_cycle(list.owners, keeper, clock, executable);
    }
    co_await clock.sleep_for(250ms);
  }
}

boost::asio::awaitable<std::optional<std::string>> stop_all_virtual_displays(velmora::async::Clock& clock) {
  OwnedDisplays& list = owned_displays();
  auto guard = co_await list.lock.lock();
  std::vector<std::uint32_t> ids;
  for (const auto& owner : list.owners) ids.push_back(owner.display_id());
  for (std::uint32_t id : ids) {
    // Stops at the first failure: displays closed so far stay closed, and the option is not set to
    // "N".
    if (auto failure = co_await close_owned_display(list.owners, id, clock)) {
      publish_virtual_display_state(list.owners, *failure);
      co_return failure;
    }
  }
  config::Config::set_option(kOption, "N");
  publish_virtual_display_state(list.owners, "");
  co_return std::nullopt;
}

}  // namespace service::platform_macos
