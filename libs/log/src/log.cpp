/*
 * Routes each record to one destination: the installed sink or, with none installed, the standard
 * error fallback. set_sink and set_fallback change the shared state under the exclusive lock and
 * recompute g_loudest before releasing it, so the atomic keeps up with what it summarises. emit
 * asks sink_for for a destination and writes only if it gets one; both the sink's own check and
 * the write run outside the lock.
 */
#include "velmora/log/log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "velmora/base/text_case.hpp"

namespace velmora::log {
namespace detail {

// Matches the initial State, no sink and a fallback at Info, so the value already holds before
// state() is first called.
constinit std::atomic<std::uint8_t> g_loudest{static_cast<std::uint8_t>(Level::Info)};

}  // namespace detail

namespace {

// The fallback's destination: one line a record on standard error, written with one call so that lines of
// concurrent records do not interleave.
class StandardErrorSink final : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override {
    std::string line;
    line.reserve(32 + record.target.size() + record.message.size());
    line += level_name(record.level);
    line += ' ';
    line += record.target;
    line += ": ";
    line += record.message;
    for (const Field& field : record.fields) {
      line += ' ';
      line += field.name;
      line += '=';
      line += field.value;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

struct State {
  std::shared_mutex mutex;  // guards the members below and the writes of g_loudest
  std::shared_ptr<Sink> installed;
  Fallback fallback = Fallback::StandardError;
  Level fallback_level = Level::Info;
  const std::shared_ptr<Sink> standard_error = std::make_shared<StandardErrorSink>();
};

State& state() {
  static State instance;
  return instance;
}

// The caller must hold the exclusive lock. An installed sink's max_level wins even when the
// fallback is louder; with no sink and a discarding fallback the result is Off.
void update_loudest_locked(const State& s) {
  Level loudest = Level::Off;
  if (s.installed) {
    loudest = s.installed->max_level();
  } else if (s.fallback == Fallback::StandardError) {
    loudest = s.fallback_level;
  }
  detail::g_loudest.store(static_cast<std::uint8_t>(loudest), std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

// Ignores ASCII case and nothing else: "dEbUg" gives Debug, while "warning", or "info " with its
// trailing space, gives nullopt.
std::optional<Level> parse_level(std::string_view name) {
  const std::string lower = velmora::ascii_lower(name);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // The swap leaves the old sink in the parameter, which is returned. Its last reference can then
  // go only after the unlock, so a destructor that logs does not block on this mutex.
  std::swap(s.installed, sink);
  update_loudest_locked(s);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  State& s = state();
  std::shared_lock lock(s.mutex);
  return s.installed;
}

void set_fallback(Fallback fallback, Level max_level) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.fallback = fallback;
  s.fallback_level = max_level;
  update_loudest_locked(s);
}

namespace detail {

std::shared_ptr<Sink> sink_for(Level level, std::string_view target) {
  State& s = state();
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(s.mutex);
    if (s.installed) {
      // The copy keeps the sink alive through enabled and write, even if set_sink replaces it as
      // soon as the lock is released.
      sink = s.installed;
    } else if (s.fallback == Fallback::StandardError && level <= s.fallback_level) {
      // Returned without asking enabled, since the level test above is all the filtering the
      // fallback has.
      return s.standard_error;
    } else {
      return nullptr;
    }
  }
  // Asked outside the lock: a sink's own check may take its time, and set_sink must not wait for it.
  if (!sink->enabled(level, target)) return nullptr;
  return sink;
}

void emit(Level level, std::string_view target, std::string_view file, std::uint32_t line, std::string_view message,
          std::span<const Field> fields) {
  const auto sink = sink_for(level, target);
  if (sink) sink->write(Record{level, target, file, line, message, fields});
}

}  // namespace detail
}  // namespace velmora::log
