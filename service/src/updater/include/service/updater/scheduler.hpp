#pragma once
// The root daemon's update scheduler: after a start delay and the failure marker's retry wait, one check cycle
// after another (no active session, the update lock, the settings, the sweep of stale temporary directories, the
// version check, the verified download, the installer), each followed by its wait.
//
// Threads: everything here blocks its thread; the scheduler has a thread of its own, which its owner stops and joins
// before the process ends (a thread still reading the configuration or logging while the process's statics are
// destroyed would crash the daemon's exit).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/updater/release_check.hpp"
#include "velmora/base/result.hpp"

namespace service::updater {

// What a cycle reaches beyond the updater; tests replace each.
struct SchedulerEnv {
  std::function<bool()> no_active_sessions;
  // Hands the verified image to the installer; success once the swap has been started.
  std::function<velmora::Result<void, std::string>(const std::filesystem::path& image, const std::string& version)>
      install;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<void(std::chrono::duration<double>)> sleep;
  // True once the scheduler is to end (asked after each wait); empty: never.
  std::function<bool()> stopped;
  uid_t root_uid = 0;  // the owner the lock file and swept directories must have
};

using InstallFunction = std::function<velmora::Result<void, std::string>(const std::filesystem::path& image,
                                                                         const std::string& version)>;

// The production environment: the session question, the system's clocks, plain sleeps, and the installer.
SchedulerEnv production_scheduler_env(InstallFunction install);

inline constexpr std::chrono::seconds kRetryAfterFailure{1800};
inline constexpr std::chrono::seconds kActiveSessionWait{600};
inline constexpr std::chrono::seconds kNothingToDoWait{86400};

// One cycle; returns the wait before the next.
std::chrono::seconds run_update_cycle(const UpdaterSettings& settings, SchedulerEnv& env);

// The start of the thread after its delay: the failure marker's remaining wait, then the marker's removal (kept when
// the scheduler was stopped during the wait).
void honour_failure_marker(SchedulerEnv& env);

// Removes the stale leftovers of earlier cycles and installs from the platform's /tmp.
void sweep_stale_temp_dirs(const SchedulerEnv& env);

// The body of the scheduler thread; returns once `env.stopped` says so after a wait or a cycle.
void run_root_update_scheduler(UpdaterSettings settings, SchedulerEnv env);

// The scheduler's thread. Its waits end at once when stop() is called; stop() (also the destructor) then joins it,
// unless a cycle is still running after `grace`: that thread is left to end on its own (detached).
class RootUpdateThread {
 public:
  RootUpdateThread() = default;
  RootUpdateThread(RootUpdateThread&&) noexcept = default;
  RootUpdateThread& operator=(RootUpdateThread&&) = delete;
  ~RootUpdateThread() { stop(); }
  // True when the thread has ended and was joined (or none runs).
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false;
  };
  friend RootUpdateThread start_scheduler_thread(std::function<UpdaterSettings()> settings, SchedulerEnv env);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Runs the scheduler with `settings()` on a thread named "parlane-auto-update" (cut to the 15 bytes Linux keeps);
// `env.sleep` and `env.stopped` are replaced by the thread's own, which stop() ends.
RootUpdateThread start_scheduler_thread(std::function<UpdaterSettings()> settings, SchedulerEnv env);

// The production scheduler handing verified images to `install`.
RootUpdateThread start_root_update_thread(InstallFunction install);

}  // namespace service::updater
