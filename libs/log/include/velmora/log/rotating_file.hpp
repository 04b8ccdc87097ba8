#pragma once
// A log file that is rotated by local calendar day and by size, with a number of older files kept beside it. The
// names of the files and the rule are the caller's; what every log file here shares is in this one place:
//  - the path is never followed as a link, and only a file of the process's own user takes records (the log's
//    folder may be one that others can write: a planted link would have records appended to whatever it names, a
//    planted file would hand them to its owner);
//  - opening never blocks (a named pipe that nobody reads would hold every thread that logs);
//  - a file removed under the writer is started anew;
//  - every record is written whole under the file's lock, so records of different threads never interleave, and
//    each is in the file before write() returns, so a crash loses no line already logged.
// Nothing is opened before the first record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/base/result.hpp"

namespace velmora::log {

using WallTime = std::chrono::system_clock::time_point;

// The names of one log's files: the current one, and what rotation makes of it and of the older ones.
class LogFileNames {
 public:
  virtual ~LogFileNames() = default;
  virtual std::filesystem::path current() const = 0;
  // Moves the current file aside as the newest older file and removes the older files past the number kept.
  // `started` is when the current file was begun. Returns the first failure; the caller opens the current name
  // afresh either way.
  virtual std::error_code rotate(WallTime started) = 0;
};

// "<path>", with older files "<path>.1" (newest) to "<path>.<keep>" (oldest). Only numbers in plain decimal
// without a leading zero are rotation's own; other names beside the file are left alone.
class NumberedNames final : public LogFileNames {
 public:
  // A `keep` of 0 keeps one.
  NumberedNames(std::filesystem::path path, std::uint64_t keep);
  std::filesystem::path current() const override { return path_; }
  std::error_code rotate(WallTime started) override;

 private:
  std::filesystem::path path_;
  std::uint64_t keep_;
};

// "<folder>/<base>_rCURRENT.log", with older files "<folder>/<base>_r<local start time %Y-%m-%d_%H-%M-%S>.log"
// ("_<n>" added before ".log" when that name is taken). The `keep` newest older files are kept; the names order
// as the files' ages.
class StampedNames final : public LogFileNames {
 public:
  StampedNames(std::filesystem::path folder, std::string base, std::size_t keep);
  std::filesystem::path current() const override;
  std::error_code rotate(WallTime started) override;

 private:
  void prune() const;
  std::filesystem::path folder_;
  std::string base_;
  std::size_t keep_;
};

// What a file found at the current name counts as when the process first writes to it.
enum class FoundFile {
  // Continued whatever its size and age: the first record of a process is never preceded by a rotation, and a
  // day change is one since the process's previous record.
  kContinued,
  // Judged at once: rotated first when it has reached the size limit or was last written on an earlier day; a day
  // change is one since the file was begun.
  kJudged,
};

// What becomes of a record that a failed write (a full disk) cut short.
enum class CutShortRecord {
  kNextOnNewLine,  // its part stays; the next record begins on a line of its own
  kTakenBack,      // its part is cut off the file again (while the file still ends with it) and the file is closed
};

struct RotationRule {
  // A file that holds at least this many bytes is rotated before the next record.
  std::uint64_t rotate_at_bytes = 0;
  FoundFile found_file = FoundFile::kContinued;
  CutShortRecord cut_short = CutShortRecord::kNextOnNewLine;
  // Only a regular file takes records (else a named pipe that a reader drains does too).
  bool regular_file_only = false;
  // The permissions a new file is created with (less the umask).
  unsigned file_mode = 0644;
};

class RotatingFile {
 public:
  RotatingFile(std::unique_ptr<LogFileNames> names, RotationRule rule);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the whole record at the wall time `now`, rotating first when the rule says so. A rotation that fails is
  // reported on standard error and the current name is written on; an open or write failure is returned (the next
  // record tries to open the file again). Any thread.
  Result<void, std::error_code> write(std::string_view record, WallTime now);

  std::filesystem::path current_path() const { return names_->current(); }

 private:
  std::error_code open_current(WallTime now);
  std::error_code write_bytes(std::string_view bytes);
  void close_current();
  bool rotation_due(WallTime now) const;
  void rotate(WallTime now);
  void take_back(std::uint64_t bytes);

  std::unique_ptr<LogFileNames> names_;
  RotationRule rule_;
  std::mutex file_mutex_;  // guards everything below
  int fd_ = -1;
  std::uint64_t size_ = 0;       // bytes of the current file, those of a record cut short included
  bool cut_short_ = false;       // the file ends inside a record that a failed write cut short
  bool written_before_ = false;  // this process has written (or tried to write) a record
  WallTime started_{};           // when the current file was begun, as the rule counts it
  std::optional<WallTime> previous_write_;
};

}  // namespace velmora::log
