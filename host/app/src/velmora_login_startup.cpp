#include "velmora/host/app/velmora_login_startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmora/base/replace_file.hpp"

namespace velmora::host {
namespace {

using Code = LoginStartupError::Code;

LoginStartupError system_error(std::string message) { return LoginStartupError{Code::kSystem, std::move(message)}; }

// Writes `text` to `path` through a temporary file in the same folder, so that a reader sees the old file or
// the new one, never a part.
Result<void, LoginStartupError> write_atomically(const std::filesystem::path& path, const std::string& text) {
  auto replaced = velmora::replace_file(path, text, 0644);
  if (!replaced) return err(system_error(path.string() + ": " + std::strerror(replaced.error())));
  return {};
}

// The whole file at `path`. Anything but a regular file (behind any links) is a read error: opening a FIFO
// would wait for a writer, and with it the login item's queue and every request after this one.
Result<std::string, LoginStartupError> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(system_error(path.string() + ": " + std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    return err(system_error(path.string() + ": " + std::strerror(saved)));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return err(system_error(path.string() + ": not a regular file"));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return err(system_error(path.string() + ": " + std::strerror(saved)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

VelmoraLoginStartup::VelmoraLoginStartup(ServiceManagement* service_management, std::unique_ptr<LoginAgentFile> file,
                                         std::string program, ui::runtime::Scheduler& main_queue)
    : service_management_(service_management), file_(std::move(file)), program_(std::move(program)),
      main_queue_(main_queue) {}

Result<StartupState, LoginStartupError> VelmoraLoginStartup::state() {
  if (service_management_ == nullptr) return file_state();
  switch (service_management_->status()) {
    case LoginItemStatus::kNotRegistered: return StartupState{false, false};
    case LoginItemStatus::kEnabled: return StartupState{true, false};
    case LoginItemStatus::kRequiresApproval: return StartupState{false, true};
    case LoginItemStatus::kNotFound: break;
  }
  return err(LoginStartupError{Code::kStatus, "the login item has an unknown status"});
}

Result<StartupState, LoginStartupError> VelmoraLoginStartup::set_enabled(bool enabled) {
  if (service_management_ == nullptr) return set_file_enabled(enabled);
  const LoginItemStatus status = service_management_->status();
  if (enabled) {
    if (status == LoginItemStatus::kRequiresApproval) {
      ServiceManagement* service = service_management_;
      main_queue_.post([service] { service->open_system_settings(); });
      return state();
    }
    if (status == LoginItemStatus::kEnabled) return state();
    if (auto registered = service_management_->register_app(); !registered) {
      return err(system_error(registered.error()));
    }
    return state();
  }
  if (status == LoginItemStatus::kNotRegistered) return state();
  if (auto unregistered = service_management_->unregister_app(); !unregistered) {
    return err(system_error(unregistered.error()));
  }
  return state();
}

Result<StartupState, LoginStartupError> VelmoraLoginStartup::file_state() {
  const std::filesystem::path path = file_->path();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return StartupState{false, false};
  auto content = read_regular_file(path);
  if (!content) return err(content.error());
  auto enabled = file_->enabled(*content);
  if (!enabled) {
    const Code code = enabled.error().kind == LoginFileError::Kind::kForeign ? Code::kForeignFile : Code::kSystem;
    return err(LoginStartupError{code, enabled.error().message});
  }
  return StartupState{*enabled, false};
}

Result<StartupState, LoginStartupError> VelmoraLoginStartup::set_file_enabled(bool enabled) {
  const std::filesystem::path path = file_->path();
  std::error_code error;
  if (enabled) {
    auto text = file_->serialise(program_);
    if (!text) return err(system_error(text.error()));
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return err(system_error(path.parent_path().string() + ": " + error.message()));
    if (auto written = write_atomically(path, *text); !written) return err(written.error());
    return file_state();
  }
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return file_state();
  // A file that is not the app's own (or cannot be read) stays, and the switch fails.
  if (auto current = file_state(); !current) return current;
  std::filesystem::remove(path, error);
  if (error) return err(system_error(path.string() + ": " + error.message()));
  return file_state();
}

}  // namespace velmora::host
