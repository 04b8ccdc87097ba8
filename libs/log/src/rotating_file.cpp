#include "velmora/log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace velmora::log {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::tm local_tm(WallTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

bool same_local_day(WallTime a, WallTime b) {
  const std::tm ta = local_tm(a);
  const std::tm tb = local_tm(b);
  return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

// The numbers k of the older files "<path>.k" that exist with 1 <= k < keep, from the highest down, or none when the
// folder cannot be listed. A number is written in decimal without a leading zero, as rotation names them.
std::optional<std::vector<std::uint64_t>> older_file_numbers(const std::filesystem::path& file, std::uint64_t keep) {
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

constexpr const char* kCurrentInfix = "_rCURRENT";

std::string rotation_stamp(WallTime started) {
  const std::tm tm = local_tm(started);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof(buffer), "_r%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buffer, n);
}

}  // namespace

NumberedNames::NumberedNames(std::filesystem::path path, std::uint64_t keep)
    : path_(std::move(path)), keep_(keep == 0 ? 1 : keep) {}

std::error_code NumberedNames::rotate(WallTime) {
  const std::string path = path_.string();
  const auto numbered = [&](std::uint64_t i) { return i == 0 ? path : path + "." + std::to_string(i); };
  std::error_code failure;
  const auto shift = [&](std::uint64_t from) {
    if (::rename(numbered(from).c_str(), numbered(from + 1).c_str()) != 0 && errno != ENOENT) failure = last_error();
  };
  ::unlink(numbered(keep_).c_str());
  // Each older file moves one number up, from the oldest kept down to the path itself. Only the files that exist
  // are moved (a missing one is skipped either way): a count of millions or more would otherwise cost as many
  // renames at every rotation, with every thread that logs waiting on the lock.
  if (auto existing = older_file_numbers(path_, keep_)) {
    for (const std::uint64_t k : *existing) shift(k);
  } else {
    for (std::uint64_t k = keep_ - 1; k >= 1; --k) shift(k);
  }
  shift(0);
  return failure;
}

StampedNames::StampedNames(std::filesystem::path folder, std::string base, std::size_t keep)
    : folder_(std::move(folder)), base_(std::move(base)), keep_(keep) {}

std::filesystem::path StampedNames::current() const { return folder_ / (base_ + kCurrentInfix + ".log"); }

std::error_code StampedNames::rotate(WallTime started) {
  const std::string stamp = rotation_stamp(started);
  std::filesystem::path target = folder_ / (base_ + stamp + ".log");
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(target, ec); ++n) {
    target = folder_ / (base_ + stamp + "_" + std::to_string(n) + ".log");
  }
  std::filesystem::rename(current(), target, ec);
  prune();
  return ec;
}

void StampedNames::prune() const {
  std::vector<std::filesystem::path> rotated;
  const std::string prefix = base_ + "_r";
  const std::string current_name = base_ + kCurrentInfix + ".log";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == current_name || !name.starts_with(prefix) || entry.path().extension() != ".log") continue;
    rotated.push_back(entry.path());
  }
  if (rotated.size() <= keep_) return;
  // The names carry the start time, so their order is the files' age.
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; i + keep_ < rotated.size(); ++i) std::filesystem::remove(rotated[i], ec);
}

RotatingFile::RotatingFile(std::unique_ptr<LogFileNames> names, RotationRule rule)
    : names_(std::move(names)), rule_(rule) {}

RotatingFile::~RotatingFile() {
  std::lock_guard lock(file_mutex_);
  close_current();
}

std::error_code RotatingFile::open_current(WallTime now) {
  const std::filesystem::path path = names_->current();
  // Without blocking: a named pipe in the file's place that nobody reads fails at once instead of holding the
  // thread. Writes block as usual afterwards. Never through a link at the name.
  const auto open_once = [&] {
    const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              static_cast<mode_t>(rule_.file_mode));
    if (opened >= 0) ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return opened;
  };
  int fd = open_once();
  if (fd < 0) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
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
  if (rule_.regular_file_only && !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  // A file left by an earlier run counts as begun when it was last written to.
  started_ = rule_.found_file == FoundFile::kJudged && info.st_size > 0 ? std::chrono::system_clock::from_time_t(info.st_mtime)
                                                                       : now;
  fd_ = fd;
  return {};
}

void RotatingFile::close_current() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::error_code RotatingFile::write_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool RotatingFile::rotation_due(WallTime now) const {
  if (rule_.found_file == FoundFile::kContinued) {
    if (!previous_write_) return false;
    return !same_local_day(*previous_write_, now) || size_ >= rule_.rotate_at_bytes;
  }
  return fd_ >= 0 && (size_ >= rule_.rotate_at_bytes || !same_local_day(started_, now));
}

void RotatingFile::rotate(WallTime now) {
  close_current();
  const std::error_code moved = names_->rotate(started_);
  size_ = 0;
  // The file that holds a record cut short has moved aside; the new file starts clean.
  if (!moved) cut_short_ = false;
  const std::error_code opened = open_current(now);
  started_ = now;
  if (const std::error_code failure = moved ? moved : opened) {
    const std::string warning =
        "WARNING: Failed to rotate logfile " + names_->current().string() + ": " + failure.message() + "\n";
    (void)!::write(STDERR_FILENO, warning.data(), warning.size());
  }
}

void RotatingFile::take_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  // Only while the file still ends with that part: what was appended after it is not ours to cut.
  struct stat info {};
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0 || ::fstat(fd_, &info) != 0 || info.st_size != end) return;
  if (::ftruncate(fd_, end - static_cast<off_t>(bytes)) == 0) size_ -= bytes;
}

Result<void, std::error_code> RotatingFile::write(std::string_view record, WallTime now) {
  if (record.empty()) return {};
  std::lock_guard lock(file_mutex_);
  // A current file removed under the writer (its last link gone) would take every further record out of sight.
  struct stat info {};
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink == 0) {
    close_current();
    size_ = 0;
    cut_short_ = false;
  }
  if (rule_.found_file == FoundFile::kJudged && fd_ < 0) (void)open_current(now);
  const bool due = rotation_due(now);
  previous_write_ = now;
  if (due) rotate(now);
  if (fd_ < 0) {
    if (const std::error_code ec = open_current(now)) return err(ec);
  }
  if (cut_short_) {
    if (const std::error_code ec = write_bytes("\n")) return err(ec);
    cut_short_ = false;
  }
  const std::uint64_t before = size_;
  if (const std::error_code ec = write_bytes(record)) {
    if (rule_.cut_short == CutShortRecord::kTakenBack) {
      take_back(size_ - before);
      close_current();
    } else {
      cut_short_ = size_ != before;
    }
    return err(ec);
  }
  return {};
}

}  // namespace velmora::log
