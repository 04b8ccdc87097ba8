#include "service/config/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "service/config/config.hpp"
#include "service/system_facts/system_facts.hpp"
#include "state.hpp"
#include "velmora/base/utf8.hpp"

namespace service::config::log {

using velmora::log::Level;
using velmora::log::Record;

namespace {

constexpr const char* kCurrentInfix = "_rCURRENT";

std::tm local_tm(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// The two formats the logger uses, spelled at the call so that the compiler checks them.
std::string date_time_text(const std::tm& tm) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buffer, n);
}

std::string rotation_stamp(const std::tm& tm) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof(buffer), "_r%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string format_line(const Record& record, std::chrono::system_clock::time_point when) {
  const std::tm tm = local_tm(when);
  const auto since_epoch = when.time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1'000'000;
  if (micros < 0) micros += 1'000'000;
  const long offset = tm.tm_gmtoff;
  const long offset_abs = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof(zone), "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(offset_abs / 3600 % 100),
                static_cast<int>(offset_abs % 3600 / 60));
  char fraction[16];
  std::snprintf(fraction, sizeof(fraction), ".%06lld", static_cast<long long>(micros));
  const std::string file = record.file.empty() ? "<unnamed>" : std::string(record.file);
  const std::string_view level = velmora::log::level_name(record.level);
  return "[" + date_time_text(tm) + fraction + " " + zone + "] " + std::string(level) + " [" + file + ":" +
         std::to_string(record.line) + "] " + std::string(record.message);
}

FileLogger::FileLogger(FileLoggerOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

velmora::Result<std::shared_ptr<FileLogger>, std::string> FileLogger::open(FileLoggerOptions options) {
  std::error_code ec;
  if (!options.directory.empty()) {
    std::filesystem::create_directories(options.directory, ec);
    if (ec) return velmora::err("cannot create " + options.directory.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(options.directory, ec)) {
      return velmora::err(options.directory.string() + " is not a directory");
    }
  }
  auto logger = std::shared_ptr<FileLogger>(new FileLogger(std::move(options)));
  if (logger->options_.asynchronous) logger->writer_ = std::thread([raw = logger.get()] { raw->writer_loop(); });
  return logger;
}

FileLogger::~FileLogger() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_changed_.notify_all();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::enabled(Level level, std::string_view module) const {
  return options_.filter.lets_through(level, module);
}

Level FileLogger::max_level() const { return options_.filter.loudest(); }

std::filesystem::path FileLogger::current_path() const {
  return options_.directory / (options_.base_name + kCurrentInfix + ".log");
}

void FileLogger::write(const Record& record) {
  if (!options_.filter.lets_through(record.level, record.target)) return;
  if (!options_.filter.message_matches(record.message)) return;
  const auto when = options_.now();
  std::string line = format_line(record, when) + "\n";
  if (!options_.asynchronous) {
    write_line(line, when);
    return;
  }
  std::unique_lock lock(queue_mutex_);
  // A pool of 50 pending lines: a writer that falls behind makes the loggers wait instead of growing memory.
  queue_changed_.wait(lock, [&] { return queue_.size() < 50 || stopping_; });
  queue_.emplace_back(std::move(line), when);
  queue_changed_.notify_all();
}

void FileLogger::flush() {
  if (!options_.asynchronous) return;
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [&] { return (queue_.empty() && in_flight_ == 0) || stopping_; });
}

void FileLogger::writer_loop() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty() && stopping_) return;
    auto [line, when] = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    queue_changed_.notify_all();
    lock.unlock();
    write_line(line, when);
    lock.lock();
    --in_flight_;
    queue_changed_.notify_all();
  }
}

void FileLogger::open_current(std::chrono::system_clock::time_point when) {
  const auto path = current_path();
  // Without blocking, and only a regular file: a named pipe in the file's place would hold the logging thread, and
  // with it the service, until some reader came.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ < 0) return;
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    errno = EINVAL;
    return;
  }
  if (info.st_size > 0) {
    // A current file left by an earlier run counts as started when it was last written to.
    size_ = static_cast<std::uint64_t>(info.st_size);
    started_ = std::chrono::system_clock::from_time_t(info.st_mtime);
  } else {
    size_ = 0;
    started_ = when;
  }
}

void FileLogger::rotate_if_due(std::chrono::system_clock::time_point when) {
  if (fd_ < 0) return;
  auto day = [](std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    return tm.tm_year * 400 + tm.tm_yday;
  };
  const bool too_big = size_ > options_.rotate_above_bytes;
  const bool earlier_day = day(started_) < day(when);
  if (!too_big && !earlier_day) return;
  ::close(fd_);
  fd_ = -1;
  const std::string stamp = rotation_stamp(local_tm(started_));
  std::filesystem::path target = options_.directory / (options_.base_name + stamp + ".log");
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = options_.directory / (options_.base_name + stamp + "_" + std::to_string(n) + ".log");
  }
  std::error_code ec;
  std::filesystem::rename(current_path(), target, ec);
  prune_rotated();
  open_current(when);
  started_ = when;
}

void FileLogger::prune_rotated() {
  std::vector<std::filesystem::path> rotated;
  const std::string prefix = options_.base_name + "_r";
  const std::string current = options_.base_name + kCurrentInfix + ".log";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == current || !name.starts_with(prefix) || entry.path().extension() != ".log") continue;
    rotated.push_back(entry.path());
  }
  if (rotated.size() <= options_.keep_rotated) return;
  // The names carry the start time, so their order is the files' age.
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; i + options_.keep_rotated < rotated.size(); ++i) std::filesystem::remove(rotated[i], ec);
}

void FileLogger::write_line(const std::string& line, std::chrono::system_clock::time_point when) {
  std::lock_guard lock(file_mutex_);
  if (fd_ < 0) open_current(when);
  // A current file removed under the logger (its last link gone) would take every further line out of sight:
  // a new one is started in its place, and when none can be made the failure is told below.
  struct stat info {};
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink == 0) {
    ::close(fd_);
    fd_ = -1;
    open_current(when);
  }
  rotate_if_due(when);
  if (fd_ < 0) open_current(when);
  std::string_view rest = line;
  while (fd_ >= 0 && !rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  if (fd_ < 0 || !rest.empty()) {
    const int error = errno;
    std::fprintf(stderr, "log: cannot write to %s: %s\n", current_path().c_str(), std::strerror(error));
    if (fd_ >= 0) {
      take_back_part(line.size() - rest.size());
      ::close(fd_);
      fd_ = -1;
    }
  }
}

void FileLogger::take_back_part(std::size_t written) {
  if (written == 0) return;
  // Only while the file still ends with that part: what was appended after it is not ours to cut.
  struct stat info {};
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0 || ::fstat(fd_, &info) != 0 || info.st_size != end) return;
  if (::ftruncate(fd_, end - static_cast<off_t>(written)) == 0) size_ -= written;
}

namespace {

struct Setup {
  std::mutex mutex;  // held while the first call runs
  bool done = false;
};

Setup& setup_state() {
  static Setup state;
  return state;
}

std::string base_name_of_program() {
  auto arg0 = system_facts::system_facts()->argument_zero();
  if (!arg0 || arg0->empty()) return "rs";
  return std::filesystem::path(*arg0).stem().string();
}

}  // namespace

}  // namespace service::config::log

namespace service::config::detail {
void reset_logging_setup() {
  auto& state = log::setup_state();
  std::lock_guard lock(state.mutex);
  state.done = false;
}
}  // namespace service::config::detail

namespace service::config::log {

std::shared_ptr<FileLogger> setup_logging(bool asynchronous, std::string_view name) {
  auto& state = setup_state();
  std::lock_guard lock(state.mutex);
  if (state.done) return nullptr;
  state.done = true;
  // A sink installed already (a test's capture, an embedding program's own) stays; nothing is created then.
  if (velmora::log::current_sink()) return nullptr;
  std::filesystem::path directory = Config::log_path();
  if (!name.empty()) directory /= std::string(name);
  Filter filter = default_filter();
  if (const char* text = std::getenv(kFilterVariable); text && velmora::is_valid_utf8(text)) {
    if (auto parsed = parse_filter(text)) filter = std::move(parsed).value();
  }
  auto logger = FileLogger::open(FileLoggerOptions{directory, base_name_of_program(), std::move(filter), asynchronous, {}});
  if (!logger) return nullptr;
  velmora::log::set_sink(*logger);
  return *logger;
}

}  // namespace service::config::log
