#pragma once
// Where the node's records go once logging is set up: the console (its filter fixed for the life of the process)
// and the log file (its filter replaceable while the node runs). The console sends "CORE" records, and those of
// targets beginning with "CORE::", to standard error at every level; other targets' errors and warnings to
// standard error and their info, debug and trace to standard output. The file takes every record its filter
// passes, once.
//
// Line form, the same everywhere but for colour: an RFC 3339 timestamp with microseconds and the UTC offset found
// at set-up ("Z" when it is zero or unknown), the level, the target, the message and the fields as name=value.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tarnwick/logging/directive_filter.hpp"
#include "tarnwick/logging/rolling_log_file.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::logging {

// The local offset from UTC in seconds now, 0 when it cannot be found.
long local_utc_offset_seconds();
// "2025-03-01T14:07:09.518211+08:00", or "...Z" for offset 0.
std::string format_timestamp(std::chrono::system_clock::time_point when, long offset_seconds);
// One line, ended by a line feed.
std::string format_line(const velmora::log::Record& record, std::string_view timestamp, bool colour);

// True for "CORE" and targets beginning with "CORE::".
bool is_core_target(std::string_view target);

struct ConsoleStreams {
  std::FILE* standard_error = stderr;
  std::FILE* standard_output = stdout;
  bool colour = false;
};

class NodeLogSink final : public velmora::log::Sink {
 public:
  // No console filter: nothing on the console. No file: the file outputs take nothing.
  NodeLogSink(std::optional<DirectiveFilter> console, ConsoleStreams streams, DirectiveFilter file_filter,
              std::shared_ptr<RollingLogFile> file, long offset_seconds);

  bool enabled(velmora::log::Level level, std::string_view target) const override;
  void write(const velmora::log::Record& record) override;
  velmora::log::Level max_level() const override;

  // Puts a new file filter in force; records logged after the call are judged by it. The caller installs the sink
  // again so the process-wide level gate follows.
  void replace_file_filter(DirectiveFilter filter);

 private:
  bool file_enabled(velmora::log::Level level, std::string_view target) const;

  const std::optional<DirectiveFilter> console_;
  const ConsoleStreams streams_;
  mutable std::shared_mutex file_filter_mutex_;
  DirectiveFilter file_filter_;
  std::shared_ptr<RollingLogFile> file_;
  const long offset_seconds_;
  std::atomic<bool> file_error_reported_{false};
};

}  // namespace tarnwick::logging
