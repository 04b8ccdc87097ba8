/*
 * Renders log records as text lines and sends each to the console, the log file or both, as a
 * separate filter for each decides. The write method repeats the checks of enabled, because it has
 * to know which of the two passed. The file filter may be replaced while other threads log, so it
 * is read under a shared lock and replaced under an exclusive one; the console filter is set in
 * the constructor and read without a lock.
 */
#include "tarnwick/logging/node_log_sink.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace tarnwick::logging {

using velmora::log::Level;

namespace {

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

void write_stream(std::FILE* stream, const std::string& line) {
  // One call per line under the stream's own lock, so lines of different threads never mix.
  std::fwrite(line.data(), 1, line.size(), stream);
  // Flushed after each line, so that a line is not held back in the buffer when the stream is a
  // file or a pipe.
  std::fflush(stream);
}

}  // namespace

// The offset east of UTC that holds at the moment of the call, daylight saving included. If the
// local time cannot be determined the result is 0, and timestamps then read as UTC.
long local_utc_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::string format_timestamp(std::chrono::system_clock::time_point when, long offset_seconds) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder: -1
  // microsecond gives second 0 and fraction -1, which becomes second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  // Shifting the seconds first lets gmtime_r produce local clock fields: 06:07:09 UTC with an
  // offset of 28800 comes out as 14:07:09.
  const std::time_t shifted = static_cast<std::time_t>(seconds + offset_seconds);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", parts.tm_year + 1900, parts.tm_mon + 1,
                                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
  if (offset_seconds == 0) return text + "Z";
  // The sign is taken off before dividing, or the hours and minutes would each carry their own:
  // -19800 becomes 19800, then 5 hours and 30 minutes, written "-05:30".
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  text += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  // RFC 3339 has no seconds in an offset; an offset with seconds (old local mean times) adds them as Python reads.
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

std::string format_line(const velmora::log::Record& record, std::string_view timestamp, bool colour) {
  std::string line;
  line.reserve(64 + record.message.size());
  const std::string_view name = velmora::log::level_name(record.level);
  if (colour) {
    // Only the name is padded to five characters; the colour codes stand outside that field, so
    // they do not count towards its width and the columns line up as in the plain form.
    fmt::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", timestamp,
                   level_colour(record.level), name, record.target);
  } else {
    fmt::format_to(std::back_inserter(line), "{} {:>5} {}: ", timestamp, name, record.target);
  }
  line += record.message;
  // A record without a message (the failed start's error) has its fields straight after the target's ": ".
  bool separate = !record.message.empty();
  for (const velmora::log::Field& field : record.fields) {
    if (separate) line += ' ';
    separate = true;
    if (colour) line += "\x1b[3m";
    line += field.name;
    if (colour) line += "\x1b[0m";
    line += '=';
    line += field.value;
  }
  line += '\n';
  return line;
}

// Matches the target itself or a child after "::", so "CORE::start" is one and "COREX" is not. A
// target shorter than six characters is fine, as substr stops at its end.
bool is_core_target(std::string_view target) {
  return target == "CORE" || target.substr(0, 6) == "CORE::";
}

NodeLogSink::NodeLogSink(std::optional<DirectiveFilter> console, ConsoleStreams streams, DirectiveFilter file_filter,
                         std::shared_ptr<RollingLogFile> file, long offset_seconds)
    : console_(std::move(console)),
      streams_(streams),
      file_filter_(std::move(file_filter)),
      file_(std::move(file)),
      offset_seconds_(offset_seconds) {}

bool NodeLogSink::file_enabled(Level level, std::string_view target) const {
  if (!file_) return false;
  std::shared_lock lock(file_filter_mutex_);
  return file_filter_.enabled(level, target);
}

bool NodeLogSink::enabled(Level level, std::string_view target) const {
  return (console_ && console_->enabled(level, target)) || file_enabled(level, target);
}

// The more verbose of the two filters' levels, since a larger Level value lets more through. It is
// a bound only: a record at this level may still be refused for its target.
Level NodeLogSink::max_level() const {
  Level loudest = console_ ? console_->max_level() : Level::Off;
  if (file_) {
    std::shared_lock lock(file_filter_mutex_);
    loudest = std::max(loudest, file_filter_.max_level());
  }
  return loudest;
}

// This changes what the sink lets through but not the process-wide level gate;
// run_log_filter_reloader installs the sink again afterwards for that.
void NodeLogSink::replace_file_filter(DirectiveFilter filter) {
  std::unique_lock lock(file_filter_mutex_);
  file_filter_ = std::move(filter);
}

void NodeLogSink::write(const velmora::log::Record& record) {
  const bool to_console = console_ && console_->enabled(record.level, record.target);
  const bool to_file = file_enabled(record.level, record.target);
  if (!to_console && !to_file) return;
  // Taken once, so the console line and the file line of one record show the same time.
  const std::string timestamp = format_timestamp(std::chrono::system_clock::now(), offset_seconds_);
  if (to_console) {
    // Core records go to standard error at whatever level; for other targets only warnings and
    // errors do, and the rest goes to standard output.
    const bool error_stream = is_core_target(record.target) || record.level <= Level::Warn;
    write_stream(error_stream ? streams_.standard_error : streams_.standard_output,
                 format_line(record, timestamp, streams_.colour));
  }
  if (to_file) {
    auto written = file_->write_all(format_line(record, timestamp, false));
    // One warning per run of failures: the file logger must not flood the console it stands beside.
    if (!written) {
      // The exchange returns the earlier value, so of several threads failing at once only one
      // prints the warning. The next successful write clears the flag, and a later failure is
      // reported again.
      if (!file_error_reported_.exchange(true)) {
        write_stream(streams_.standard_error, "WARNING: failed to write log file " + file_->path() + ": " +
                                                  written.error().message() + "\n");
      }
    } else {
      file_error_reported_.store(false, std::memory_order_relaxed);
    }
  }
}

}  // namespace tarnwick::logging
