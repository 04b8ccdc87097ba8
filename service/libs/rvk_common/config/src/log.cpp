#include "service/config/log.hpp"

#include <algorithm>
#include <cctype>
#include <shared_mutex>

#include "service/config/log_capture.hpp"

namespace service::config::log {

namespace {

struct InstalledSink {
  std::shared_mutex mutex;
  std::shared_ptr<Sink> sink;
};

InstalledSink& installed() {
  static InstalledSink instance;
  return instance;
}

}  // namespace

const char* level_name(Level level) {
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

std::optional<Level> parse_level(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  auto& cell = installed();
  std::unique_lock lock(cell.mutex);
  std::swap(cell.sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  auto& cell = installed();
  std::shared_lock lock(cell.mutex);
  return cell.sink;
}

bool enabled(Level level, std::string_view module) {
  auto sink = current_sink();
  return sink && sink->enabled(level, module);
}

void write(Level level, std::string_view module, std::string_view file, std::uint32_t line, std::string message) {
  auto sink = current_sink();
  if (!sink) return;
  sink->write(Record{level, module, file, line, message});
}

bool CaptureSink::enabled(Level, std::string_view) const { return true; }

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(records_mutex_);
  records_.push_back(CapturedRecord{record.level, std::string(record.module), std::string(record.message)});
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

int CaptureSink::count(Level level, std::string_view message) const {
  std::lock_guard lock(records_mutex_);
  return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return r.level == level && r.message == message;
  }));
}

bool CaptureSink::contains(Level level, std::string_view part) const {
  std::lock_guard lock(records_mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return r.level == level && r.message.find(part) != std::string::npos;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(records_mutex_);
  records_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) { previous_ = set_sink(sink_); }

ScopedLogCapture::~ScopedLogCapture() { set_sink(previous_); }

}  // namespace service::config::log
