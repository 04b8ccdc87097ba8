#include "service/config/log_file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/config/config.hpp"
#include "service/system_facts/system_facts.hpp"
#include "state.hpp"
#include "velmora/base/utf8.hpp"

namespace service::config::log {

using velmora::log::Level;
using velmora::log::Record;

namespace {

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

namespace {

velmora::log::RotationRule service_rule(const FileLoggerOptions& options) {
  velmora::log::RotationRule rule;
  // Rotated once it has grown beyond the limit.
  rule.rotate_at_bytes = options.rotate_above_bytes == UINT64_MAX ? UINT64_MAX : options.rotate_above_bytes + 1;
  // A current file left by an earlier run is rotated at once when it is too large or from an earlier day.
  rule.found_file = velmora::log::FoundFile::kJudged;
  rule.cut_short = velmora::log::CutShortRecord::kTakenBack;
  // A named pipe in the file's place would hold the logging thread, and with it the service, until some reader came.
  rule.regular_file_only = true;
  rule.file_mode = 0644;
  return rule;
}

}  // namespace

FileLogger::FileLogger(FileLoggerOptions options)
    : options_(std::move(options)),
      file_(std::make_unique<velmora::log::StampedNames>(options_.directory, options_.base_name, options_.keep_rotated),
            service_rule(options_)) {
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
}

bool FileLogger::enabled(Level level, std::string_view module) const {
  return options_.filter.lets_through(level, module);
}

Level FileLogger::max_level() const { return options_.filter.loudest(); }

std::filesystem::path FileLogger::current_path() const { return file_.current_path(); }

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

void FileLogger::write_line(const std::string& line, std::chrono::system_clock::time_point when) {
  if (auto written = file_.write(line, when); !written) {
    std::fprintf(stderr, "log: cannot write to %s: %s\n", current_path().c_str(), written.error().message().c_str());
  }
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
