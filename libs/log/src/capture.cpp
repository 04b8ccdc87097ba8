#include "velmora/log/capture.hpp"

#include <algorithm>

namespace velmora::log {

std::string CapturedRecord::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return f.value;
  }
  return {};
}

bool CapturedRecord::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
}

bool CaptureSink::enabled(Level, std::string_view) const { return true; }

void CaptureSink::write(const Record& record) {
  CapturedRecord kept{
      record.level, std::string(record.target),  std::string(record.file),
      record.line,  std::string(record.message), std::vector<Field>(record.fields.begin(), record.fields.end())};
  std::lock_guard lock(records_mutex_);
  records_.push_back(std::move(kept));
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

std::size_t CaptureSink::count(std::string_view message) const {
  std::lock_guard lock(records_mutex_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) { return r.message == message; }));
}

std::size_t CaptureSink::count(Level level, std::string_view message) const {
  std::lock_guard lock(records_mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return r.level == level && r.message == message;
  }));
}

std::size_t CaptureSink::count_prefix(std::string_view prefix) const {
  std::lock_guard lock(records_mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return std::string_view(r.message).starts_with(prefix);
  }));
}

bool CaptureSink::contains(std::string_view part) const {
  std::lock_guard lock(records_mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const CapturedRecord& r) { return r.message.find(part) != std::string::npos; });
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

}  // namespace velmora::log
