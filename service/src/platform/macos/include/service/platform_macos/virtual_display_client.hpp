#pragma once
// The virtual-display client: it starts the owner process ("service --velmora-display-owner" beside the running
// executable), waits for its ready line, checks the display it reports and keeps the owner running; to remove the
// display it closes the owner's input, waits for the owner to end and for the display to leave the online list.
// And the process-wide list of owned displays with its published state.
//
// Time: every wait (8 s for the ready line in polls of 100 ms, 5 s for the owner's end and 3 s for the display,
// both every 50 ms) runs on the Clock handed in. Threads: the coroutines run on one single-threaded executor at a
// time; the list is changed only by whoever holds owned_displays().lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/base/result.hpp"

namespace service::platform_macos {

// One owner process: its pid, its exit status once collected, the writing end of its input (-1 once closed), the
// "modes" member of its ready line (null when absent) and its display's id (never 0 in a record creation returned).
class OwnedDisplay {
 public:
  OwnedDisplay(pid_t pid, int input_fd, nlohmann::json modes, std::uint32_t display_id);
  OwnedDisplay(OwnedDisplay&& other) noexcept;
  OwnedDisplay& operator=(OwnedDisplay&& other) noexcept;
  OwnedDisplay(const OwnedDisplay&) = delete;
  OwnedDisplay& operator=(const OwnedDisplay&) = delete;
  // Closes the input; an owner that still runs is killed and waited for (a record is normally stopped with
  // stop_display_owner first, so this finds it ended).
  ~OwnedDisplay();

  pid_t pid() const { return pid_; }
  std::uint32_t display_id() const { return display_id_; }
  const nlohmann::json& modes() const { return modes_; }
  std::optional<int> exit_status() const { return exit_status_; }
  // Collects the exit without blocking; true when the owner has ended (or cannot be waited for).
  bool reap();

 private:
  friend boost::asio::awaitable<bool> stop_display_owner(OwnedDisplay&, velmora::async::Clock&);
  friend boost::asio::awaitable<velmora::Result<OwnedDisplay, std::string>> create_owned_display(
      velmora::async::Clock&, const std::function<std::optional<std::string>()>&);
  void close_input();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  nlohmann::json modes_;
  std::uint32_t display_id_ = 0;
  std::optional<int> exit_status_;
};

// What the client asks of the platform layer (the exported functions by default; tests replace them).
struct DisplayChecks {
  std::function<bool(std::uint32_t)> online;
  std::function<bool(std::uint32_t)> has_other_active;
  std::function<void(std::uint32_t)> forget_mode;
  std::function<bool()> session_active;
};
DisplayChecks& display_checks();

// The running executable's path, or a replacement (tests); none when it cannot be had.
using ExecutablePath = std::function<std::optional<std::string>()>;
ExecutablePath default_executable_path();

// True when `modes` is an array holding an object with the integers "width" 1920 and "height" 1080, and one with
// 2560 and 1440.
bool has_required_modes(const nlohmann::json& modes);

boost::asio::awaitable<velmora::Result<OwnedDisplay, std::string>> create_owned_display(
    velmora::async::Clock& clock, const ExecutablePath& executable = default_executable_path());

// True when the record's display left the online list (or it has none).
boost::asio::awaitable<bool> stop_display_owner(OwnedDisplay& owner, velmora::async::Clock& clock);

// The process-wide list of owned displays, oldest first, and its lock (held across whole operations, waits
// included, by the keeper and the requests that stop displays).
struct OwnedDisplays {
  velmora::async::Mutex lock;
  std::vector<OwnedDisplay> owners;  // guarded by lock
};
OwnedDisplays& owned_displays();

// Closes the owned display of that id; the failure's text otherwise. The caller holds the list's lock.
boost::asio::awaitable<std::optional<std::string>> close_owned_display(std::vector<OwnedDisplay>& owners,
                                                                       std::uint32_t display_id,
                                                                       velmora::async::Clock& clock);

// Replaces the published state; the caller holds the list's lock.
void publish_virtual_display_state(const std::vector<OwnedDisplay>& owners, std::string_view error);
// The published state as compact JSON text (members in ascending byte order).
std::string virtual_display_state_json();

// The per-display tables closing a display clears (nothing in the service fills them but tests).
void remember_resolution(std::uint32_t display_id, std::uint32_t width, std::uint32_t height);
bool resolution_remembered(std::uint32_t display_id);
// A display-mode helper process kept for a display: its pid and pipe ends, stopped when its display is closed.
void keep_display_mode_helper(std::uint32_t display_id, pid_t pid, int input_fd, int output_fd);
bool display_mode_helper_kept(std::uint32_t display_id);

}  // namespace service::platform_macos
