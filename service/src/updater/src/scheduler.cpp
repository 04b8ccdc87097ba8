#include "service/updater/scheduler.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "service/common/tls_cache.hpp"
#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/rvks_http/tls_fallback.hpp"
#include "service/updater/session_users.hpp"
#include "service/updater/version_check.hpp"
#include "velmora/log/log.hpp"
#include "velmora/paths/platform_paths.hpp"

namespace service::updater {

namespace {

constexpr std::string_view kTarget = "service::updater";
constexpr std::chrono::seconds kStartDelay{30};
constexpr std::chrono::seconds kStaleAge{1800};

std::filesystem::path platform(std::string_view absolute) {
  return velmora::paths::PlatformPaths::current()->resolve(absolute);
}

std::string errno_text(int code) { return std::strerror(code); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The update lock: held until the returned descriptor is closed.
velmora::Result<Fd, std::string> take_update_lock(const SchedulerEnv& env) {
  const auto path = platform("/var/run/parlane-update.lock");
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return velmora::err("[root-update] " + path.string() + ": " + errno_text(errno));
  Fd lock(fd);
  struct stat st {};
  if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != env.root_uid) {
    return velmora::err(std::string("[root-update] update lock is not a root-owned regular file"));
  }
  int changed = 0;
  do {
    changed = ::fchmod(lock.fd, 0600);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) return velmora::err("[root-update] " + path.string() + ": " + errno_text(errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return velmora::err(std::string("[root-update] another update is already running"));
    return velmora::err("[root-update] " + path.string() + ": " + errno_text(errno));
  }
  return lock;
}

void remove_dir_logged(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) VELMORA_LOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir.string(), ec.message());
}

// A private directory from the template (mode 0700), made by mkdtemp under the platform's /tmp.
velmora::Result<std::filesystem::path, std::string> private_download_dir() {
  std::string pattern = (platform("/tmp") / ".parlanedownload-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return velmora::err("[root-update] Failed to create private download directory: " + errno_text(errno));
  }
  if (::chmod(pattern.c_str(), 0700) != 0) {
    return velmora::err("[root-update] Failed to create private download directory: " + errno_text(errno));
  }
  return std::filesystem::path(pattern);
}

velmora::Result<void, std::string> check_on_own_scheduler(const UpdaterSettings& settings) {
  boost::asio::io_context io(1);
  auto done = boost::asio::co_spawn(io, check_software_update(settings), boost::asio::use_future);
  io.run();
  return done.get();
}

// Steps from the lock on: nothing to do is a wait of a day, a launched update or an error one of half an hour.
velmora::Result<std::chrono::seconds, std::string> locked_cycle(const UpdaterSettings& settings, SchedulerEnv& env) {
  VELMORA_TRY(Fd lock, take_update_lock(env));
  (void)lock;
  if (config::Config::get_option("allow-auto-update") != "Y") {
    VELMORA_LOG_INFO(kTarget, "[root-update] Auto update is disabled, skipping.");
    return kNothingToDoWait;
  }
  if (config::get_app_name() != "Parlane") {
    VELMORA_LOG_INFO(kTarget, "[root-update] Custom client detected, skipping stock update.");
    return kNothingToDoWait;
  }
  sweep_stale_temp_dirs(env);
  if (auto checked = check_on_own_scheduler(settings); !checked) {
    return velmora::err("[root-update] Failed to check for software update: " + checked.error());
  }
  const std::string page = software_update_url();
  if (page.empty()) {
    VELMORA_LOG_INFO(kTarget, "[root-update] No update available.");
    return kNothingToDoWait;
  }
  const std::string image_url = release_image_url(page);
  const std::string version = release_version(image_url.substr(0, image_url.rfind('/')));
  VELMORA_LOG_INFO(kTarget, "[root-update] New version: {}, downloading from {}", version, image_url);
  auto allowed = allow_download(image_url, settings.release_host);
  if (!allowed) return velmora::err("[root-update] URL failed allowlist check: " + image_url);

  const std::string tls_url = rvks_http::tls_lookup_url(allowed->url);
  const auto cached = common::tls_cache_get_type(tls_url);
  const bool use_cached = cached && common::tls_cache_get_accept_invalid(tls_url) == false;
  // Invalid certificates are never accepted for a release.
  auto client = rvks_http::create_probed_http_client(allowed->url, tls_url,
                                                     use_cached ? *cached : common::TlsType::BuiltinTls, use_cached,
                                                     false, false);
  VELMORA_TRY(std::filesystem::path dir, private_download_dir());
  VELMORA_TRY(std::filesystem::path image, download_release(client, *allowed, settings, dir));
  VELMORA_LOG_INFO(kTarget, "[root-update] Downloaded to {}", image.string());
  if (!env.no_active_sessions()) {
    remove_dir_logged(dir);
    return velmora::err(std::string("[root-update] Active session started during download, deferring update."));
  }
  auto installed = env.install(image, version);
  remove_dir_logged(dir);
  if (!installed) return velmora::err(std::move(installed).error());
  return kRetryAfterFailure;
}

}  // namespace

SchedulerEnv production_scheduler_env(InstallFunction install) {
  SchedulerEnv env;
  env.no_active_sessions = [] { return no_active_sessions(); };
  env.install = std::move(install);
  env.wall_now = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](std::chrono::duration<double> wait) {
    // sleep_for resumes after a signal until the whole wait has passed.
    std::this_thread::sleep_for(wait);
  };
  env.root_uid = 0;
  return env;
}

void sweep_stale_temp_dirs(const SchedulerEnv& env) {
  const auto tmp = platform("/tmp");
  std::error_code ec;
  std::filesystem::directory_iterator entries(tmp, ec);
  if (ec) return;
  const auto now = env.wall_now();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".parlaneupdate-root-") && !name.starts_with(".parlanedownload-")) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != env.root_uid) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (modified > now - kStaleAge) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
    if (removed) {
      VELMORA_LOG_WARN(kTarget, "[root-update] Failed to remove stale temp dir {}: {}", entry.path().string(),
                       removed.message());
    }
  }
}

std::chrono::seconds run_update_cycle(const UpdaterSettings& settings, SchedulerEnv& env) {
  VELMORA_LOG_INFO(kTarget, "[root-update] Running scheduled update check...");
  if (!env.no_active_sessions()) {
    VELMORA_LOG_INFO(kTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return kActiveSessionWait;
  }
  auto waited = locked_cycle(settings, env);
  if (!waited) {
    VELMORA_LOG_ERROR(kTarget, "[root-update] Update check failed: {}", waited.error());
    return kRetryAfterFailure;
  }
  return *waited;
}

void honour_failure_marker(SchedulerEnv& env) {
  const auto marker = platform("/var/root/.parlaneupdate_failed");
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return;
  using Seconds = std::chrono::duration<double>;
  Seconds wait = kRetryAfterFailure;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = env.wall_now();
  if (modified <= now) wait = kRetryAfterFailure - std::chrono::duration_cast<Seconds>(now - modified);
  if (wait > Seconds::zero()) {
    VELMORA_LOG_INFO(kTarget, "[root-update] Previous update failed; retrying in {} seconds.",
                     static_cast<long long>(std::floor(wait.count())));
    env.sleep(wait);
    if (env.stopped && env.stopped()) return;  // the wait did not pass: the marker stays for the next start
  }
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  if (ec) {
    VELMORA_LOG_WARN(kTarget, "[root-update] Failed to clear failure marker: {}", ec.message());
  } else {
    VELMORA_LOG_INFO(kTarget, "[root-update] Previous update retry interval elapsed.");
  }
}

void run_root_update_scheduler(UpdaterSettings settings, SchedulerEnv env) {
  const auto stopped = [&env] { return env.stopped && env.stopped(); };
  VELMORA_LOG_INFO(kTarget, "[root-update] Auto-update scheduler thread started.");
  env.sleep(kStartDelay);
  if (stopped()) return;
  honour_failure_marker(env);
  while (!stopped()) {
    const auto wait = run_update_cycle(settings, env);
    if (stopped()) return;
    env.sleep(wait);
  }
}

bool RootUpdateThread::stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
  const bool finished = state_->changed.wait_for(lock, grace, [this] { return state_->finished; });
  lock.unlock();
  if (finished) {
    thread_.join();
    return true;
  }
  VELMORA_LOG_WARN(kTarget, "[root-update] Update cycle still running at shutdown; left to end on its own.");
  thread_.detach();
  return false;
}

RootUpdateThread start_scheduler_thread(std::function<UpdaterSettings()> settings, SchedulerEnv env) {
  RootUpdateThread owner;
  owner.state_ = std::make_shared<RootUpdateThread::State>();
  auto state = owner.state_;
  env.sleep = [state](std::chrono::duration<double> wait) {
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, wait, [&state] { return state->stop; });
  };
  env.stopped = [state] {
    const std::lock_guard lock(state->mutex);
    return state->stop;
  };
  owner.thread_ = std::thread([state, settings = std::move(settings), env = std::move(env)]() mutable {
    run_root_update_scheduler(settings(), std::move(env));
    const std::lock_guard lock(state->mutex);
    state->finished = true;
    state->changed.notify_all();
  });
  // Linux keeps 15 bytes of a thread's name.
  ::pthread_setname_np(owner.thread_.native_handle(), std::string("parlane-auto-update").substr(0, 15).c_str());
  return owner;
}

RootUpdateThread start_root_update_thread(InstallFunction install) {
  return start_scheduler_thread([] { return build_updater_settings(); }, production_scheduler_env(std::move(install)));
}

}  // namespace service::updater
