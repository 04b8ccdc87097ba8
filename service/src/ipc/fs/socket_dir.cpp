#include "service/ipc/fs/socket_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2

#include "velmora/base/decimal.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kLogTarget = "libparlane::ipc::ipc_fs";

IoError system_error(int code, std::string text) {
  IoError error = transport::os_error_from_errno(code);
  error.message = std::move(text) + error.message;
  return error;
}

// "<text><system error>" with the kind of the system error.
velmora::Unexpected<IoError> fail(int code, std::string text) { return velmora::err(system_error(code, std::move(text))); }

velmora::Unexpected<IoError> refuse(transport::IoErrorKind kind, std::string text) {
  return velmora::err(transport::io_error(kind, std::move(text)));
}

std::string error_text(int code) { return transport::os_error_from_errno(code).message; }

int open_nofollow_dir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DirFd::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

velmora::Result<DirFd, IoError> open_socket_dir(std::string_view postfix, const std::string& parent, mode_t mode) {
  auto open_error = [&](int code) {
    return fail(code, "failed to open ipc parent dir (no-follow): postfix=" + std::string(postfix) +
                          ", parent=" + parent + ", err=");
  };
  int fd = open_nofollow_dir(parent);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(errno, "failed to mkdir ipc parent dir: postfix=" + std::string(postfix) + ", parent=" + parent +
                             ", err=");
    }
    fd = open_nofollow_dir(parent);
  }
  if (fd < 0) return open_error(errno);
  return DirFd(fd);
}

velmora::Result<bool, IoError> secure_socket_dir(const DirFd& dir, std::string_view postfix, const std::string& parent,
                                                 mode_t mode, bool protected_postfix) {
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return fail(errno, "failed to stat ipc parent dir: postfix=" + std::string(postfix) + ", parent=" + parent +
                           ", err=");
  }
  if (!S_ISDIR(info.st_mode)) {
    return refuse(transport::IoErrorKind::PermissionDenied,
                  "ipc parent is not directory: postfix=" + std::string(postfix) + ", parent=" + parent);
  }
  bool changed = false;
  const uid_t expected = ::geteuid();
  if (expected == 0 && info.st_uid != 0 && protected_postfix) {
    const int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      const int code = errno;
      VELMORA_LOG_WARN(kLogTarget,
                       "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", parent,
                       postfix, expected, rc, error_text(code));
    } else if (::fstat(dir.get(), &info) == 0) {
      changed = true;
    }
  }
  if (info.st_uid != expected) {
    return refuse(transport::IoErrorKind::PermissionDenied,
                  "unsafe ipc parent owner, postfix=" + std::string(postfix) + ", expected uid " +
                      std::to_string(expected) + ", got " + std::to_string(info.st_uid) + ": " + parent);
  }
  if ((info.st_mode & 07777) != mode) {
    if (::fchmod(dir.get(), mode) != 0) {
      return fail(errno, "failed to chmod ipc parent dir: postfix=" + std::string(postfix) + ", parent=" + parent +
                             ", err=");
    }
    changed = true;
  }
  return changed;
}

velmora::Result<void, IoError> scrub_ipc_parent_entry(const DirFd& dir, std::string_view parent, std::string_view name) {
  const std::string shown_parent(parent);
  const std::string shown_name = velmora::to_utf8_lossy(name);
  if (name.find('/') != std::string_view::npos) {
    return refuse(transport::IoErrorKind::InvalidInput,
                  "invalid ipc parent entry name (contains '/'): parent=" + shown_parent + ", entry=" + shown_name);
  }
  if (name.find('\0') != std::string_view::npos) {
    return refuse(transport::IoErrorKind::InvalidInput, "invalid ipc parent entry name: parent=" + shown_parent +
                                                            ", entry=" + shown_name +
                                                            ", err=nul byte found in provided data");
  }
  const std::string entry(name);
  struct stat info {};
  if (::fstatat(dir.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno, "failed to stat preexisting ipc parent dir entry by fd: parent=" + shown_parent +
                           ", entry=" + shown_name + ", err=");
  }
  const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir.get(), entry.c_str(), flags) != 0 && errno != ENOENT) {
    return fail(errno, "failed to remove preexisting ipc parent dir entry by fd: parent=" + shown_parent +
                           ", entry=" + shown_name + ", err=");
  }
  return {};
}

velmora::Result<void, IoError> clear_ipc_parent_entry(const DirFd& dir, std::string_view parent, std::string_view name) {
  auto removed = scrub_ipc_parent_entry(dir, parent, name);
  if (removed || (removed.error().os_code != ENOTEMPTY && removed.error().os_code != EEXIST)) return removed;
  const std::string entry(name);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string aside = entry + ".stale." + std::to_string(attempt);
    // Never over an existing entry: what is beside the socket stays as it is.
    if (::renameat2(dir.get(), entry.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
      VELMORA_LOG_WARN(kLogTarget, "Moved a directory that holds entries out of the ipc socket's place: parent={}, "
                                   "entry={}, moved to={}",
                       parent, velmora::to_utf8_lossy(name), aside);
      return {};
    }
    if (errno != EEXIST) {
      return fail(errno, "failed to move preexisting ipc parent dir entry by fd: parent=" + std::string(parent) +
                             ", entry=" + velmora::to_utf8_lossy(name) + ", err=");
    }
  }
  return removed;
}

std::optional<pid_t> parse_pid_text(std::string_view bytes) {
  const std::string text = velmora::to_utf8_lossy(bytes);
  std::string_view number = velmora::trim_ascii_whitespace(text);
  if (number.empty()) return std::nullopt;
  if (number.starts_with("+")) number.remove_prefix(1);
  auto value = velmora::parse_decimal<pid_t>(number);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

std::optional<pid_t> read_pid_file(const DirFd& dir, std::string_view name) {
  const int fd = ::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char buffer[64];
  ssize_t n = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_pid_text(std::string_view(buffer, static_cast<std::size_t>(n)));
}

velmora::Result<void, IoError> write_pid_file(const DirFd& dir, const std::string& path, std::string_view name,
                                              pid_t pid) {
  const int fd = ::openat(dir.get(), std::string(name).c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno, "failed to open pid file with no-follow '" + path + "': ");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno, "failed to stat pid file '" + path + "': ");
  if (!S_ISREG(info.st_mode)) {
    return refuse(transport::IoErrorKind::Other, "pid file path is not a regular file: '" + path + "'");
  }
  if (info.st_uid != ::geteuid()) {
    return refuse(transport::IoErrorKind::PermissionDenied,
                  "pid file owner mismatch: expected uid " + std::to_string(::geteuid()) + ", got " +
                      std::to_string(info.st_uid) + " for '" + path + "'");
  }
  if (::fchmod(fd, 0600) != 0) return fail(errno, "failed to chmod pid file '" + path + "': ");
  if (::ftruncate(fd, 0) != 0) return fail(errno, "failed to truncate pid file '" + path + "': ");
  const std::string text = std::to_string(pid);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "failed to write pid file '" + path + "': ");
    if (n == 0) {
      return refuse(transport::IoErrorKind::WriteZero, "failed to write pid file '" + path + "': write returned 0 bytes");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

velmora::Result<void, IoError> set_socket_mode(const DirFd& dir, std::string_view name, mode_t mode) {
  const std::string entry(name);
  struct stat info {};
  if (::fstatat(dir.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, "");
  // Only the socket just bound is changed; anything else in its place is left alone.
  if (!S_ISSOCK(info.st_mode)) return fail(EPERM, "");
  if (::fchmodat(dir.get(), entry.c_str(), mode, 0) != 0) return fail(errno, "");
  return {};
}

}  // namespace service::ipc
