#include "tarnwick/logging/rolling_log_file.hpp"

#include <chrono>

namespace tarnwick::logging {

namespace {

velmora::log::RotationRule node_rule(const RollingLogSettings& settings) {
  velmora::log::RotationRule rule;
  rule.rotate_at_bytes = settings.max_bytes;
  // A file found at the path is continued: the first record of a process is never preceded by a rotation.
  rule.found_file = velmora::log::FoundFile::kContinued;
  rule.cut_short = velmora::log::CutShortRecord::kNextOnNewLine;
  // A named pipe that a reader drains takes every record.
  rule.regular_file_only = false;
  rule.file_mode = 0666;
  return rule;
}

}  // namespace

velmora::Result<std::unique_ptr<RollingLogFile>, common::Error> RollingLogFile::create(RollingLogSettings settings,
                                                                                         WallClock clock) {
  if (settings.path.empty()) {
    return velmora::err(common::Error::from_static("A filename is required to be set and can not be blank"));
  }
  if (settings.keep == 0) settings.keep = 1;
  if (!clock) clock = [] { return std::time(nullptr); };
  return std::unique_ptr<RollingLogFile>(new RollingLogFile(std::move(settings), std::move(clock)));
}

RollingLogFile::RollingLogFile(RollingLogSettings settings, WallClock clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      file_(std::make_unique<velmora::log::NumberedNames>(settings_.path, settings_.keep), node_rule(settings_)) {}

RollingLogFile::~RollingLogFile() = default;

velmora::Result<void, std::error_code> RollingLogFile::write_all(std::string_view record) {
  return file_.write(record, std::chrono::system_clock::from_time_t(clock_()));
}

}  // namespace tarnwick::logging
