/*
 * Starts, watches and stops the separate owner processes behind virtual displays, and holds the
 * state published about them. create_owned_display spawns an owner with pipes on its stdin and
 * stdout, waits for its ready object and checks the display; the resulting OwnedDisplay holds the
 * process and the write end of its stdin. Closing that end asks the owner to finish, and
 * stop_display_owner follows up with a kill and a wait for the display to go offline.
 * close_owned_display needs the owner list's lock held by its caller, while the published state
 * and the per-display tables have their own mutexes.
 */
#include "service/platform_macos/virtual_display_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/macos/exports.hpp"
#include "service/platform_macos/owner_phase_reader.hpp"
#include "service/server/display_service.hpp"
#include "service/system_facts/system_facts.hpp"
#include "velmora/async/select.hpp"

extern char** environ;

namespace service::platform_macos {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Failure texts are handed to callers unchanged; the keeper publishes the one from a failed start
// in the state's error field.
constexpr const char* kNoExecutable = "无法定位后台服务。";
constexpr const char* kNoDirectory = "无法定位后台服务目录。";
constexpr const char* kOwnerMissing = "安装包中的屏幕辅助组件缺失，请重新安装。";
constexpr const char* kCannotStart = "无法启动屏幕辅助进程。";
constexpr const char* kCannotRead = "无法读取屏幕状态。";
constexpr const char* kNotReady = "屏幕未在预期时间内就绪，已停止本次创建。";
constexpr const char* kNoDisplay = "系统未返回有效屏幕。";
constexpr const char* kNoSizes = "系统未能创建所需的屏幕尺寸，已保留原有屏幕。";
constexpr const char* kNotOurs = "该屏幕不属于 Velmora，或已经关闭。";
constexpr const char* kOnlyDisplay = "这是唯一可用屏幕，暂不能关闭。";
constexpr const char* kStillOnline = "屏幕尚未确认移除，请稍后重试。";

// Declared early because Published builds its first state from it, so virtual_display_state_json
// returns a complete object even before the first publish.
nlohmann::json state_of(const std::vector<OwnedDisplay>& owners, std::string_view error);

struct Published {
  std::mutex mutex;  // guards state
  nlohmann::json state = state_of({}, "");
};

Published& published() {
  static Published* instance = new Published();
  return *instance;
}

struct Helper {
  pid_t pid;
  int input_fd, output_fd;
};

// Both maps are keyed by display id, and close_owned_display drops a display's entries once its
// owner has stopped.
struct Tables {
  std::mutex resolutions_mutex;  // the resolution-restore table's lock: guards resolutions
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> resolutions;
  std::mutex helpers_mutex;  // guards helpers
  std::map<std::uint32_t, Helper> helpers;
};

Tables& tables() {
  static Tables* instance = new Tables();
  return *instance;
}

// close_owned_display calls this with resolutions_mutex held, so the blocking waitpid runs on a
// detached thread. That thread gets copies of the pid and descriptor because the Helper may be
// gone by then.
void stop_helper(const Helper& helper) {
  if (helper.input_fd >= 0) ::close(helper.input_fd);
  const pid_t pid = helper.pid;
  const int output = helper.output_fd;
  // The helper restores its display when its input ends; nobody waits for it.
  std::thread([pid, output] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output >= 0) ::close(output);
  }).detach();
}

// Closes whichever ends are still set, so an early return leaks nothing. An end that is given away
// must be replaced by -1 first, or it would be closed twice.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// An integer (not a real number such as 1920.0) of that value.
bool integer_equals(const nlohmann::json& value, std::int64_t expected) {
  // is_number_integer is also true for unsigned values, and 18446744073709551615 read as a signed
  // 64-bit integer would become -1, so unsigned numbers are compared in their own type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

// Width and height must match within one entry: 1920x1440 plus 2560x1080 does not provide
// 1920x1080. Entries that are not objects or lack a field are skipped.
bool has_size(const nlohmann::json& modes, std::int64_t width, std::int64_t height) {
  for (const auto& mode : modes) {
    if (!mode.is_object()) continue;
    auto w = mode.find("width");
    auto h = mode.find("height");
    if (w != mode.end() && h != mode.end() && integer_equals(*w, width) && integer_equals(*h, height)) return true;
  }
  return false;
}

// What the wait for the ready line ended with.
using ReadyWait = OwnerPhaseOutcome;

// Takes over fd and closes it whether or not the ready object arrives. An empty failure in the
// result means that ready is set, which create_owned_display relies on.
asio::awaitable<ReadyWait> wait_for_ready(int fd, velmora::async::Clock& clock) {
  asio::posix::stream_descriptor output(co_await asio::this_coro::executor);
  boost::system::error_code assigned;
  output.assign(fd, assigned);
  ReadyWait outcome;
  if (assigned) {
    ::close(fd);
    outcome.failure = kCannotRead;
    co_return outcome;
  }
  output.non_blocking(true, assigned);
  const auto deadline = clock.now() + 8s;
  OwnerPhaseReader reader;
  for (;;) {
    // Checked between waits of at most 100 ms, so a wait begun at 7.95 s can end at about 8.05 s.
    // Checking on each pass also stops an owner that keeps writing without becoming ready.
    if (clock.now() >= deadline) {
      outcome.failure = kNotReady;
      break;
    }
    auto readable = co_await velmora::async::timeout(
        clock, 100ms, output.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (!readable) continue;  // no data within 100 ms
    // A wait cut short by the limit's sleep ends with operation_aborted: that is the limit, not a failed poll.
    if (std::get<0>(*readable) == asio::error::operation_aborted) continue;
    if (std::get<0>(*readable)) {
      outcome.failure = kNotReady;  // the poll failed
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(output.native_handle(), buffer, sizeof buffer);
    if (n == 0) {
      outcome.failure = kNotReady;  // the owner closed its output or ended
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      outcome.failure = kCannotRead;
      break;
    }
    // One read can end in the middle of a line; the reader keeps the unfinished part between calls
    // and returns nothing until the wait is decided.
    if (auto ended = reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      outcome = std::move(*ended);
      break;
    }
  }
  // Nothing more of the owner's output is ever read.
  output.close(assigned);
  co_return outcome;
}

}  // namespace

OwnedDisplay::OwnedDisplay(pid_t pid, int input_fd, nlohmann::json modes, std::uint32_t display_id)
    : pid_(pid), input_fd_(input_fd), modes_(std::move(modes)), display_id_(display_id) {}

// The source is left with -1 for both pid and descriptor, so its destructor neither kills the
// process nor closes the pipe that now belong here.
OwnedDisplay::OwnedDisplay(OwnedDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_fd_(std::exchange(other.input_fd_, -1)),
      modes_(std::move(other.modes_)), display_id_(other.display_id_), exit_status_(other.exit_status_) {}

// Ends the process held here before taking over the other's. Erasing from the owners vector shifts
// later records through this; a stopped owner already has its exit status set, so nothing is
// killed then.
OwnedDisplay& OwnedDisplay::operator=(OwnedDisplay&& other) noexcept {
  if (this != &other) {
    this->~OwnedDisplay();
    new (this) OwnedDisplay(std::move(other));
  }
  return *this;
}

// Last resort for an owner that was not stopped first: it gets no grace period, and is waited for
// so that no zombie remains. A recorded exit status means the pid may already belong to another
// process, so it is left alone.
OwnedDisplay::~OwnedDisplay() {
  close_input();
  if (pid_ > 0 && !exit_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void OwnedDisplay::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

// Polls without blocking. The status is stored because a child can be reaped only once, and a
// later wait on the same pid would fail.
bool OwnedDisplay::reap() {
  if (exit_status_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
  if (waited == pid_) {
    exit_status_ = status;
    return true;
  }
  return waited < 0;  // a wait that fails counts as ended
}

// Returns a mutable table, so a test can save it, swap functions and put it back.
DisplayChecks& display_checks() {
  static DisplayChecks* checks = new DisplayChecks{
      [](std::uint32_t id) { return VelmoraVirtualDisplayOnline(id); },
      [](std::uint32_t id) { return VelmoraVirtualDisplayHasOtherActive(id); },
      [](std::uint32_t id) { VelmoraMacForgetMode(id); },
      [] { return VelmoraVirtualDisplaySessionActive(); },
  };
  return *checks;
}

ExecutablePath default_executable_path() {
  return []() -> std::optional<std::string> {
    auto path = system_facts::system_facts()->executable_path();
    if (!path) return std::nullopt;
    return *path;
  };
}

// The array check also rejects the null that a new owner's modes start with.
bool has_required_modes(const nlohmann::json& modes) {
  return modes.is_array() && has_size(modes, 1920, 1080) && has_size(modes, 2560, 1440);
}

asio::awaitable<velmora::Result<OwnedDisplay, std::string>> create_owned_display(velmora::async::Clock& clock,
                                                                                const ExecutablePath& executable) {
  auto path = executable ? executable() : std::nullopt;
  if (!path) co_return velmora::err(std::string(kNoExecutable));
  const std::filesystem::path running(*path);
  // A bare name such as "Velmora" has no parent path and stops here, while "/x/bin/Velmora" leads
  // to "/x/bin/service".
  if (!running.has_parent_path()) co_return velmora::err(std::string(kNoDirectory));
  const std::string owner_path = (running.parent_path() / "service").string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(owner_path, ec)) co_return velmora::err(std::string(kOwnerMissing));

  Pipe input, output;
  int fds[2];
  // Close-on-exec matters for input.write: an owner that inherited it would never see its stdin
  // end when this side closes. The dup2 copies at 0 and 1 do not carry the flag, so they survive
  // the spawn.
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return velmora::err(std::string(kCannotStart));
  input.read = fds[0];
  input.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return velmora::err(std::string(kCannotStart));
  output.read = fds[0];
  output.write = fds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read, 0);
  posix_spawn_file_actions_adddup2(&actions, output.write, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string argument = "--velmora-display-owner";
  std::vector<char*> argv = {const_cast<char*>(owner_path.c_str()), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, owner_path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) co_return velmora::err(std::string(kCannotStart));
  ::close(std::exchange(input.read, -1));
  ::close(std::exchange(output.write, -1));
  // Display id 0 means that no display is known yet, so stopping the owner at this stage does not
  // wait for one to go offline.
  OwnedDisplay owner(pid, std::exchange(input.write, -1), nullptr, 0);
  if (output.read < 0) {
    co_await stop_display_owner(owner, clock);
    co_return velmora::err(std::string(kCannotRead));
  }

  // This process's copy of output.write must already be closed here, or an owner that died would
  // not show up as end of file during the wait.
  ReadyWait wait = co_await wait_for_ready(std::exchange(output.read, -1), clock);
  std::string failure = std::move(wait.failure);
  if (failure.empty()) {
    OwnerReadyDisplay ready = read_ready_display(*wait.ready);
    if (!ready.display_id) {
      failure = kNoDisplay;
    } else {
      // From here on the stop of a failed attempt waits for this display to go.
      owner.display_id_ = *ready.display_id;
      owner.modes_ = std::move(ready.modes);
      if (!has_required_modes(owner.modes_) || !display_checks().online(owner.display_id_)) failure = kNoSizes;
    }
  }
  if (!failure.empty()) {
    co_await stop_display_owner(owner, clock);
    co_return velmora::err(std::move(failure));
  }
  co_return std::move(owner);
}

// Allows 5 s for a voluntary exit, then kills, then allows 3 s for the display to go offline;
// false means it is still online. A repeated call skips to the online check because the exit
// status is recorded.
asio::awaitable<bool> stop_display_owner(OwnedDisplay& owner, velmora::async::Clock& clock) {
  owner.close_input();
  const auto deadline = clock.now() + 5s;
  bool check_failed = false;
  while (!owner.exit_status_ && owner.pid_ > 0) {
    int status = 0;
    const pid_t waited = ::waitpid(owner.pid_, &status, WNOHANG);
    if (waited == owner.pid_) {
      owner.exit_status_ = status;
      break;
    }
    if (waited < 0) {
      // After a failed wait the pid can no longer be confirmed as this process's child, so no
      // signal is sent to it below.
      check_failed = true;
      break;
    }
    if (clock.now() >= deadline) break;
    co_await clock.sleep_for(50ms);
  }
  if (owner.pid_ > 0 && !owner.exit_status_) {
    if (!check_failed) ::kill(owner.pid_, SIGKILL);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(owner.pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Even -1, for a status that could not be obtained, counts as recorded and keeps the
    // destructor from waiting or killing again.
    owner.exit_status_ = waited == owner.pid_ ? status : -1;
  }
  if (owner.display_id_ == 0) co_return true;
  const auto gone_deadline = clock.now() + 3s;
  for (;;) {
    if (!display_checks().online(owner.display_id_)) co_return true;
    if (clock.now() >= gone_deadline) co_return false;
    co_await clock.sleep_for(50ms);
  }
}

OwnedDisplays& owned_displays() {
  static OwnedDisplays* instance = new OwnedDisplays();
  return *instance;
}

// Returns nothing on success and a failure text otherwise; after a failure the record is still in
// the list.
asio::awaitable<std::optional<std::string>> close_owned_display(std::vector<OwnedDisplay>& owners,
                                                                std::uint32_t display_id,
                                                                velmora::async::Clock& clock) {
  auto found = std::find_if(owners.begin(), owners.end(),
                            [&](const OwnedDisplay& owner) { return owner.display_id() == display_id; });
  if (found == owners.end()) co_return std::string(kNotOurs);
  // Asked before anything is stopped, so a refusal leaves the owner running.
  if (!display_checks().has_other_active(display_id)) co_return std::string(kOnlyDisplay);
  const std::size_t index = static_cast<std::size_t>(found - owners.begin());
  if (!co_await stop_display_owner(owners[index], clock)) co_return std::string(kStillOnline);
  // The caller holds the list's lock across the stop, so the record is still where it was.
  owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(index));
  {
    // resolutions_mutex is taken before helpers_mutex here; code that took both in the opposite
    // order could deadlock with this block.
    std::lock_guard resolutions(tables().resolutions_mutex);
    tables().resolutions.erase(display_id);
    display_checks().forget_mode(display_id);
    std::optional<Helper> helper;
    {
      std::lock_guard helpers(tables().helpers_mutex);
      if (auto kept = tables().helpers.find(display_id); kept != tables().helpers.end()) {
        helper = kept->second;
        tables().helpers.erase(kept);
      }
    }
    if (helper) stop_helper(*helper);
    server::forget_display_service_entry(std::to_string(display_id));
  }
  co_return std::nullopt;
}

namespace {

// The first owner supplies display_id and mode, while owned_displays lists each id as a string:
// owners 7 and 9 give 7 and ["7","9"]. With no owners, display_id is null and both arrays are
// empty.
nlohmann::json state_of(const std::vector<OwnedDisplay>& owners, std::string_view error) {
  nlohmann::json owned = nlohmann::json::array();
  for (const auto& owner : owners) owned.push_back(std::to_string(owner.display_id()));
  nlohmann::json state = {
      {"available", true},
      {"display_id", owners.empty() ? nlohmann::json(nullptr) : nlohmann::json(owners.front().display_id())},
      {"enabled", !owners.empty()},
      {"error", error},
      {"mode", owners.empty() ? nlohmann::json::array() : owners.front().modes()},
      {"owned_displays", owned},
      {"pending", false},
      {"running", !owners.empty()},
  };
  return state;
}

}  // namespace

void publish_virtual_display_state(const std::vector<OwnedDisplay>& owners, std::string_view error) {
  nlohmann::json state = state_of(owners, error);
  std::lock_guard lock(published().mutex);
  published().state = std::move(state);
}

std::string virtual_display_state_json() {
  std::lock_guard lock(published().mutex);
  // The replace handler substitutes invalid UTF-8 in a text, where the default handler would
  // throw.
  return published().state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void remember_resolution(std::uint32_t display_id, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(tables().resolutions_mutex);
  tables().resolutions[display_id] = {width, height};
}

bool resolution_remembered(std::uint32_t display_id) {
  std::lock_guard lock(tables().resolutions_mutex);
  return tables().resolutions.contains(display_id);
}

void keep_display_mode_helper(std::uint32_t display_id, pid_t pid, int input_fd, int output_fd) {
  std::lock_guard lock(tables().helpers_mutex);
  tables().helpers[display_id] = Helper{pid, input_fd, output_fd};
}

bool display_mode_helper_kept(std::uint32_t display_id) {
  std::lock_guard lock(tables().helpers_mutex);
  return tables().helpers.contains(display_id);
}

}  // namespace service::platform_macos
