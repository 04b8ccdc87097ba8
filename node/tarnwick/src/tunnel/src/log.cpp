/*
 * Sends each log event either to an installed LogCapture or, as one text line, to standard error.
 * g_capture decides which: while it is set, the capture records every event that reaches log_event
 * and nothing is printed. g_log_threshold is a cached number derived from the capture and the
 * environment, and it has to be stored anew whenever the capture changes.
 */
#include "tarnwick/tunnel/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::tunnel {
namespace {

std::atomic<LogCapture*> g_capture{nullptr};

// An unset variable and an unrecognised value both mean Info; the match is case-sensitive, so
// "DEBUG" gives Info too.
LogLevel default_level() {
  // TW_LOG_LEVEL=trace|debug|info|warn|error widens or narrows what reaches standard error.
  const char* text = std::getenv("TW_LOG_LEVEL");
  if (text == nullptr) return LogLevel::Info;
  std::string_view v(text);
  if (v == "trace") return LogLevel::Trace;
  if (v == "debug") return LogLevel::Debug;
  if (v == "warn") return LogLevel::Warn;
  if (v == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// The environment is read on the first call only; later changes to it have no effect.
LogLevel stderr_level() {
  static const LogLevel level = default_level();
  return level;
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?";
}

// The first field of that name wins. A missing field and one with an empty value look the same to
// the caller.
std::string LogEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return {};
}

namespace detail {

// Holds -1 until load_log_threshold or a LogCapture stores a real level.
std::atomic<int> g_log_threshold{-1};

int load_log_threshold() {
  int threshold = g_capture.load(std::memory_order_acquire) != nullptr ? static_cast<int>(LogLevel::Trace)
                                                                        : static_cast<int>(stderr_level());
  g_log_threshold.store(threshold, std::memory_order_relaxed);
  return threshold;
}

}  // namespace detail

void log_event(LogEvent event) {
  if (LogCapture* capture = g_capture.load(std::memory_order_acquire)) {
    capture->record(std::move(event));
    return;
  }
  if (static_cast<int>(event.level) > static_cast<int>(stderr_level())) return;
  std::string line;
  line.reserve(64 + event.message.size());
  line += to_string(event.level);
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  // One write for the whole line, so that lines from several threads do not mix within each other.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// There is a single slot, so captures must not overlap: a second one replaces the first, and the
// end of either empties the slot.
LogCapture::LogCapture() {
  g_capture.store(this, std::memory_order_release);
  detail::g_log_threshold.store(static_cast<int>(LogLevel::Trace), std::memory_order_relaxed);
}
LogCapture::~LogCapture() {
  g_capture.store(nullptr, std::memory_order_release);
  detail::g_log_threshold.store(static_cast<int>(stderr_level()), std::memory_order_relaxed);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

std::size_t LogCapture::count(std::string_view message, bool prefix) const {
  std::lock_guard lock(events_mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) {
    if (prefix ? std::string_view(e.message).starts_with(message) : e.message == message) ++n;
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(events_mutex_);
  events_.clear();
}

void LogCapture::record(LogEvent event) {
  std::lock_guard lock(events_mutex_);
  events_.push_back(std::move(event));
}

}  // namespace tarnwick::tunnel
