#pragma once
// A sink that keeps every record in memory, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "service/config/log.hpp"

namespace service::config::log {

struct CapturedRecord {
  Level level;
  std::string module;
  std::string message;
};

class CaptureSink final : public Sink {
 public:
  bool enabled(Level level, std::string_view module) const override;
  void write(const Record& record) override;

  std::vector<CapturedRecord> records() const;
  // How many records of this level carry exactly this message.
  int count(Level level, std::string_view message) const;
  // Whether any record of this level has a message that contains `part`.
  bool contains(Level level, std::string_view part) const;
  void clear();

 private:
  mutable std::mutex records_mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a CaptureSink for its lifetime and puts the previous sink back afterwards.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  int count(Level level, std::string_view message) const { return sink_->count(level, message); }
  bool contains(Level level, std::string_view part) const { return sink_->contains(level, part); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace service::config::log
