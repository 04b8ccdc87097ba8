#pragma once
// The leveled log of every program: records with a level, a target (the module path of the code that logs, as
// "tarnwick::tunnel::mpsc" or "rvk_common::config"), a message, named fields and, from the macros, the source
// position. Records go to the one sink the program installed; while none is installed they go to the fallback
// the program's main chose (standard error for error, warn and info unless it chose otherwise).
//
// Two ways to log, both cheap when nothing wants the level (one relaxed atomic load, no formatting, no allocation
// of the message):
//   VELMORA_LOG_WARN(kTarget, "retrying in {} s", delay);                          // fmt format string
//   velmora::log::event(Level::Error, kTarget, "forward error", {{"e", text}});     // fixed message and fields
// Code that builds costly fields asks `level_enabled(level)` first.
//
// Threads: everything here may be called from any thread; sinks are called on the logging thread.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::log {

// From quietest to loudest; a record never has the level Off.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE", and "OFF" for Off.
std::string_view level_name(Level level);
// The names above in any case ("warn", "Info", "OFF").
std::optional<Level> parse_level(std::string_view name);

struct Field {
  std::string name;
  std::string value;
};

// One record as a sink sees it; the views are valid during Sink::write only.
struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view file;  // empty when the record carries no source position
  std::uint32_t line = 0;
  std::string_view message;
  std::span<const Field> fields;
};

// Where records go. One implementation per destination (a program's file logger, the capture of a test).
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of this level and target is wanted; asked before the message is formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Writes one record; called from any thread, also concurrently.
  virtual void write(const Record& record) = 0;
  // The loudest level that enabled() accepts for any target. Read once when the sink is installed (it must not log
  // itself): records louder than this are refused with one relaxed load and never reach enabled().
  virtual Level max_level() const { return Level::Trace; }
};

// Installs the process's sink (null: none, the fallback applies again) and returns the one it replaced. Safe to call
// while other threads log: each record goes wholly to the old or wholly to the new sink, and a replaced sink is
// released once the records being written to it are done.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// The installed sink, or null when none is (the fallback is not a sink that can be handed out).
std::shared_ptr<Sink> current_sink();

// What happens to records while no sink is installed. The default is StandardError with Info: one line a record,
// "WARN tarnwick::tunnel: message name=value ...", for error, warn and info. A program that wants nothing before
// its own logger is set up (the service) selects Discard in its main.
enum class Fallback : std::uint8_t { Discard, StandardError };
void set_fallback(Fallback fallback, Level max_level = Level::Info);

namespace detail {
// The loudest level anything wants now: the installed sink's max_level(), else the fallback's level (Off when it
// discards). Written under the sink lock whenever either changes.
extern std::atomic<std::uint8_t> g_loudest;

// The sink that wants this record (the installed one, or the fallback's), or null.
std::shared_ptr<Sink> sink_for(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view file, std::uint32_t line, std::string_view message,
          std::span<const Field> fields);

template <class... Args>
void emit_format(Level level, std::string_view target, const char* file, std::uint32_t line,
                 fmt::format_string<Args...> format, Args&&... args) {
  const auto sink = sink_for(level, target);
  if (!sink) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  sink->write(Record{level, target, file, line, message, {}});
}
}  // namespace detail

// True when some sink may want a record of `level`: one relaxed load, for the packet paths. A true answer may still
// be refused for the record's target.
inline bool level_enabled(Level level) {
  return level != Level::Off && static_cast<std::uint8_t>(level) <= detail::g_loudest.load(std::memory_order_relaxed);
}

// True when a record of this level and target would be written.
inline bool enabled(Level level, std::string_view target) {
  return level_enabled(level) && detail::sink_for(level, target) != nullptr;
}

// Writes a record whose message is already made (the file and line may be empty and 0).
inline void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
                  std::string_view message, std::span<const Field> fields = {}) {
  if (level_enabled(level)) detail::emit(level, target, file, line, message, fields);
}

// A record with a fixed message and named fields, without a source position.
inline void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (level_enabled(level)) detail::emit(level, target, {}, 0, message, fields);
}
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (level_enabled(level)) detail::emit(level, target, {}, 0, message, {fields.begin(), fields.size()});
}

}  // namespace velmora::log

// The message is a fmt format string with its arguments, formatted only when a sink wants the record.
#define VELMORA_LOG(level, target, ...)                                                                                \
  do {                                                                                                                 \
    if (::velmora::log::level_enabled(level))                                                                          \
      ::velmora::log::detail::emit_format(level, target, __FILE__, static_cast<std::uint32_t>(__LINE__), __VA_ARGS__); \
  } while (0)
#define VELMORA_LOG_ERROR(target, ...) VELMORA_LOG(::velmora::log::Level::Error, target, __VA_ARGS__)
#define VELMORA_LOG_WARN(target, ...) VELMORA_LOG(::velmora::log::Level::Warn, target, __VA_ARGS__)
#define VELMORA_LOG_INFO(target, ...) VELMORA_LOG(::velmora::log::Level::Info, target, __VA_ARGS__)
#define VELMORA_LOG_DEBUG(target, ...) VELMORA_LOG(::velmora::log::Level::Debug, target, __VA_ARGS__)
#define VELMORA_LOG_TRACE(target, ...) VELMORA_LOG(::velmora::log::Level::Trace, target, __VA_ARGS__)
