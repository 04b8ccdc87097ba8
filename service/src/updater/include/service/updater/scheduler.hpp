#pragma once
// The root daemon's update scheduler: after a start delay and the failure marker's retry wait, one check cycle
// after another (no active session, the update lock, the settings, the sweep of stale temporary directories, the
// version check, the verified download, the installer), each followed by its wait.
//
// Threads: everything here blocks its thread; the scheduler has a detached thread of its own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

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

// The start of the thread after its delay: the failure marker's remaining wait, then the marker's removal.
void honour_failure_marker(SchedulerEnv& env);

// Removes the stale leftovers of earlier cycles and installs from the platform's /tmp.
void sweep_stale_temp_dirs(const SchedulerEnv& env);

// The body of the scheduler thread; never returns.
[[noreturn]] void run_root_update_scheduler(UpdaterSettings settings, SchedulerEnv env);

// Starts the scheduler on a detached thread named "parlane-auto-update" (cut to the 15 bytes Linux keeps).
void start_root_update_thread(InstallFunction install);

}  // namespace service::updater
