#include "tarnwick/logging/rolling_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tarnwick::logging {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The numbers k of the older files "<path>.k" that exist with 1 <= k < keep, from the highest down, or none when the
// directory cannot be listed. A number is written in decimal without a leading zero, as rotation names them.
std::optional<std::vector<std::uint64_t>> older_file_numbers(const std::string& path, std::uint64_t keep) {
  const std::filesystem::path file(path);
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string prefix = file.filename().string() + ".";
  std::vector<std::uint64_t> numbers;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits.empty() || digits.size() > 20 || digits.front() == '0') continue;
    std::uint64_t k = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    if (error != std::errc() || end != digits.data() + digits.size() || k >= keep) continue;
    numbers.push_back(k);
  }
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  return numbers;
}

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
  // A FIFO at the path that nobody reads would hold a blocking opening, and with it every thread that logs, for
  // ever; opened without blocking it fails at once instead. Writes block as usual afterwards, so a FIFO that a
  // reader drains still takes every record.
  // The log directory may be one that others can write (the working directory "." by default, /tmp say): a link
  // planted there would have the records appended to whatever file of ours it names, and a file planted there
  // would hand them to its owner. The path is never followed as a link, and only a file of our own takes records.
  const auto open_once = [&] {
    const int opened =
        ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (opened >= 0) ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return opened;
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
  if (::fstat(fd, &info) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  written_ = static_cast<std::uint64_t>(info.st_size);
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
    written_ += static_cast<std::uint64_t>(n);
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
  const auto shift = [&](std::uint64_t from) {
    if (::rename(numbered(from).c_str(), numbered(from + 1).c_str()) != 0 && errno != ENOENT) failure = last_error();
  };
  ::unlink(numbered(settings_.keep).c_str());
  // Each older file moves one number up, from the oldest kept down to the path itself. Only the files that exist
  // are moved (a missing one is skipped either way): a count of millions or more would otherwise cost as many
  // renames at every rotation, with every thread that logs waiting on the lock.
  if (auto existing = older_file_numbers(path, settings_.keep)) {
    for (const std::uint64_t k : *existing) shift(k);
  } else {
    for (std::uint64_t k = settings_.keep - 1; k >= 1; --k) shift(k);
  }
  shift(0);
  if (!failure) {
    // The file that holds a record cut short is path.1 now; the new file starts clean.
    cut_short_ = false;
    failure = open_file();
  }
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
  // A record that a failed write (a full disk) cut short left its first part at the end of the file; the next
  // record begins on a line of its own instead of being glued onto that part.
  if (cut_short_) {
    if (auto ec = write_fd("\n")) return velmora::err(ec);
    cut_short_ = false;
  }
  // Each record goes to the file before the logging call returns, so a crash loses no line already logged.
  const std::uint64_t before = written_;
  if (auto ec = write_fd(record)) {
    cut_short_ = written_ != before;
    return velmora::err(ec);
  }
  return {};
}

}  // namespace tarnwick::logging
