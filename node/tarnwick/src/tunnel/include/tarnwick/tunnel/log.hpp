#pragma once
// Log events of the tunnel and RPC layers: a level, a target, a fixed message text and named fields.
//
// This is a small sink of our own until the node's logger exists; it keeps the event shape the logger needs
// (level, target, message, fields) so call sites stay as they are when it is swapped in. Events go to standard
// error by default (error, warn and info); tests install a LogCapture to read them back.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::tunnel {

enum class LogLevel : int { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
std::string_view to_string(LogLevel level);

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  // The value of a field, or empty when absent.
  std::string field(std::string_view name) const;
};

namespace detail {
// The most verbose level that is recorded (Trace while a LogCapture is installed), or -1 until first asked.
extern std::atomic<int> g_log_threshold;
int load_log_threshold();
}  // namespace detail

// True when an event of `level` would be recorded; callers check it before formatting costly fields. Inline and
// one relaxed load, because the packet paths ask it for every packet.
inline bool log_enabled(LogLevel level) {
  int threshold = detail::g_log_threshold.load(std::memory_order_relaxed);
  if (threshold < 0) [[unlikely]] threshold = detail::load_log_threshold();
  return static_cast<int>(level) <= threshold;
}
void log_event(LogEvent event);

inline void log(LogLevel level, std::string_view target, std::string message, std::vector<LogField> fields = {}) {
  if (!log_enabled(level)) return;
  log_event(LogEvent{level, std::string(target), std::move(message), std::move(fields)});
}

// Records every event (all levels) for the lifetime of the object, instead of printing it. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEvent> events() const;
  // Number of recorded events whose message equals `message` (or starts with it when `prefix` is true).
  std::size_t count(std::string_view message, bool prefix = false) const;
  void clear();

  void record(LogEvent event);

 private:
  mutable std::mutex events_mutex_;
  std::vector<LogEvent> events_;
};

}  // namespace tarnwick::tunnel
