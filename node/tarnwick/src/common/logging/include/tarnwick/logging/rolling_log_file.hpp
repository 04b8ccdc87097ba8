#pragma once
// The node's log file: one file rotated by local calendar day and by size, with N older files beside it named
// "<path>.1" (newest) to "<path>.N" (oldest). Nothing is opened before the first record; every record is written
// whole under the file's lock, so records of different threads never interleave.

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::logging {

inline constexpr std::uint64_t kDefaultLogFileBytes = 104857600;
inline constexpr std::uint64_t kDefaultLogFileCount = 10;

struct RollingLogSettings {
  std::string path;
  std::uint64_t max_bytes = kDefaultLogFileBytes;
  std::uint64_t keep = kDefaultLogFileCount;  // 0 keeps one
};

// Seconds since the epoch; tests give their own so day changes need no waiting.
using WallClock = std::function<std::time_t()>;

class RollingLogFile {
 public:
  // An empty path fails with "A filename is required to be set and can not be blank".
  static velmora::Result<std::unique_ptr<RollingLogFile>, common::Error> create(RollingLogSettings settings,
                                                                                  WallClock clock = {});
  ~RollingLogFile();
  RollingLogFile(const RollingLogFile&) = delete;
  RollingLogFile& operator=(const RollingLogFile&) = delete;

  // Writes the whole record, rotating first when the day changed since the previous write or the current file
  // reached the size limit. Rotation troubles are reported on standard error only; an open or write failure is
  // returned (the next write tries to open the file again).
  velmora::Result<void, std::error_code> write_all(std::string_view record);

  const std::string& path() const { return settings_.path; }

 private:
  RollingLogFile(RollingLogSettings settings, WallClock clock);
  std::error_code open_file();
  std::error_code write_fd(std::string_view bytes);
  void close_file();
  void rotate();

  RollingLogSettings settings_;
  WallClock clock_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes of the current file, those of a record cut short included
  bool cut_short_ = false;     // the file ends inside a record that a failed write cut short
  std::optional<std::time_t> previous_write_;
};

}  // namespace tarnwick::logging
