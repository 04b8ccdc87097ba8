#include "tarnwick/logging/rolling_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace tarnwick::logging {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_local_day(std::time_t a, std::time_t b) {
  std::tm ta{};
  std::tm tb{};
  localtime_r(&a, &ta);
  localtime_r(&b, &tb);
  return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

}  // namespace

velmora::Result<std::unique_ptr<RollingLogFile>, common::Error> RollingLogFile::create(RollingLogSettings settings,
                                                                                         WallClock clock) {
  if (settings.path.empty()) {
    return velmora::err(common::Error::from_static("A filename is required to be set and can not be blank"));
  }
  if (settings.keep == 0) settings.keep = 1;
  if (!clock) clock = [] { return std::time(nullptr); };
  return std::unique_ptr<RollingLogFile>(new RollingLogFile(std::move(settings), std::move(clock)));
}

RollingLogFile::RollingLogFile(RollingLogSettings settings, WallClock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

RollingLogFile::~RollingLogFile() {
  std::lock_guard lock(mutex_);
  close_file();
}

std::error_code RollingLogFile::open_file() {
  const auto open_once = [&] {
    return ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  };
  int fd = open_once();
  if (fd < 0) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(settings_.path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
    fd = open_once();
    if (fd < 0) return last_error();
  }
  struct stat info {};
  written_ = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  fd_ = fd;
  return {};
}

std::error_code RollingLogFile::write_fd(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void RollingLogFile::close_file() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void RollingLogFile::rotate() {
  close_file();
  written_ = 0;
  const std::string& path = settings_.path;
  const auto numbered = [&](std::uint64_t i) { return i == 0 ? path : path + "." + std::to_string(i); };
  std::error_code failure;
  ::unlink(numbered(settings_.keep).c_str());
  for (std::uint64_t i = settings_.keep; i >= 1; --i) {
    if (::rename(numbered(i - 1).c_str(), numbered(i).c_str()) != 0 && errno != ENOENT) failure = last_error();
  }
  if (!failure) failure = open_file();
  if (failure) {
    const std::string warning = "WARNING: Failed to rotate logfile " + path + ": " + failure.message() + "\n";
    (void)!::write(STDERR_FILENO, warning.data(), warning.size());
  }
}

velmora::Result<void, std::error_code> RollingLogFile::write_all(std::string_view record) {
  if (record.empty()) return {};
  std::lock_guard lock(mutex_);
  const std::time_t now = clock_();
  const bool day_changed = previous_write_ && !same_local_day(*previous_write_, now);
  const bool full = written_ >= settings_.max_bytes;
  previous_write_ = now;
  if (day_changed || full) rotate();
  if (fd_ < 0) {
    if (auto ec = open_file()) return velmora::err(ec);
  }
  // Each record goes to the file before the logging call returns, so a crash loses no line already logged.
  if (auto ec = write_fd(record)) return velmora::err(ec);
  written_ += record.size();
  return {};
}

}  // namespace tarnwick::logging
