#pragma once
// The node's log file: one file rotated by local calendar day and by size, with N older files beside it named
// "<path>.1" (newest) to "<path>.N" (oldest). Nothing is opened before the first record; every record is written
// whole under the file's lock, so records of different threads never interleave. The path is never followed as a
// link and only a file of the node's own user takes records (velmora::log::RotatingFile).

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"
#include "velmora/log/rotating_file.hpp"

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

  RollingLogSettings settings_;
  WallClock clock_;
  velmora::log::RotatingFile file_;
};

}  // namespace tarnwick::logging
