#pragma once
// A sink that keeps every record in memory, for tests that check what was logged, and the scope that installs it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/log/log.hpp"

namespace velmora::log {

struct CapturedRecord {
  Level level = Level::Info;
  std::string target;
  std::string file;
  std::uint32_t line = 0;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field of this name; empty when there is none (has_field tells the two apart).
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
};

// Wants every record of every level and target.
class CaptureSink final : public Sink {
 public:
  bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;

  std::vector<CapturedRecord> records() const;
  // Records whose message is exactly `message` (of any level, or of `level`).
  std::size_t count(std::string_view message) const;
  std::size_t count(Level level, std::string_view message) const;
  // Records whose message begins with `prefix`.
  std::size_t count_prefix(std::string_view prefix) const;
  // Whether a record (of any level, or of `level`) has a message containing `part`.
  bool contains(std::string_view part) const;
  bool contains(Level level, std::string_view part) const;
  void clear();

 private:
  mutable std::mutex records_mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a CaptureSink for its lifetime and puts the sink it replaced back afterwards (scopes may nest).
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<CapturedRecord> records() const { return sink_->records(); }
  std::size_t count(std::string_view message) const { return sink_->count(message); }
  std::size_t count(Level level, std::string_view message) const { return sink_->count(level, message); }
  std::size_t count_prefix(std::string_view prefix) const { return sink_->count_prefix(prefix); }
  bool contains(std::string_view part) const { return sink_->contains(part); }
  bool contains(Level level, std::string_view part) const { return sink_->contains(level, part); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace velmora::log
