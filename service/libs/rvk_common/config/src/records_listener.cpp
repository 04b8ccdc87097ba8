#include "service/config/records_listener.hpp"

#include <atomic>

namespace service::config {

namespace {

std::atomic<RecordsStoredListener>& listener_slot() {
  static std::atomic<RecordsStoredListener> slot{nullptr};
  return slot;
}

}  // namespace

void set_records_stored_listener(RecordsStoredListener listener) { listener_slot().store(listener); }

void notify_records_stored(const Config* config, const Config2* config2) {
  if (RecordsStoredListener listener = listener_slot().load()) listener(config, config2);
}

}  // namespace service::config
