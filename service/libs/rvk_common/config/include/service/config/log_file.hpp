#pragma once
// The rotating file logger of the service and `setup_logging`, which installs it once per process.
//
// Lines: "[<local time %Y-%m-%d %H:%M:%S%.6f %:z>] <LEVEL> [<file>:<line>] <message>". The current file is
// <base>_rCURRENT.log; before a line is written it is renamed to <base>_r<start time>.log and a new one started
// when it has grown beyond 16 MiB or was started on an earlier local calendar day. The 90 newest rotated files are
// kept. Output goes to the files only. The file is never opened through a link at its name, and only a regular
// file of the service's own user takes lines (velmora::log::RotatingFile).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/config/log_filter.hpp"
#include "velmora/base/result.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/rotating_file.hpp"

namespace service::config::log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct FileLoggerOptions {
  std::filesystem::path directory;
  std::string base_name;
  Filter filter;
  bool asynchronous = false;
  WallClock now;  // the system clock when empty
  std::uint64_t rotate_above_bytes = 16ULL * 1024 * 1024;
  std::size_t keep_rotated = 90;
};

// One line as the file logger writes it, without the line feed.
std::string format_line(const velmora::log::Record& record, std::chrono::system_clock::time_point when);

class FileLogger final : public velmora::log::Sink {
 public:
  // Creates the directory with its parents; fails when it cannot be created or is not a directory.
  static velmora::Result<std::shared_ptr<FileLogger>, std::string> open(FileLoggerOptions options);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool enabled(velmora::log::Level level, std::string_view module) const override;
  void write(const velmora::log::Record& record) override;
  // The filter's loudest level, so that louder records are refused before they reach enabled().
  velmora::log::Level max_level() const override;
  // Waits until every line handed to the background writer is in the file (nothing to wait for when synchronous).
  void flush();

  std::filesystem::path current_path() const;

 private:
  explicit FileLogger(FileLoggerOptions options);
  void write_line(const std::string& line, std::chrono::system_clock::time_point when);
  void writer_loop();

  FileLoggerOptions options_;
  velmora::log::RotatingFile file_;

  // The background writer: a bounded queue of 50 pending lines.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::pair<std::string, std::chrono::system_clock::time_point>> queue_;
  bool stopping_ = false;
  std::size_t in_flight_ = 0;
  std::thread writer_;
};

// Starts the process's file logger under Config::log_path() joined with `name` (nothing joined when empty), with
// the filter of VELMORA_LOG when it parses, else the default filter. Only the first call in a process does any
// work; it returns the logger when it installed one, and every failure (directory, a sink already installed)
// leaves records to velmora_log's fallback (the service's main has it discard them) and returns nothing. Dropping
// the handle does not stop the logger.
std::shared_ptr<FileLogger> setup_logging(bool asynchronous, std::string_view name);

}  // namespace service::config::log
