#include "service/config/records_listener.hpp"

#include <atomic>

#include "service/config/config.hpp"
#include "state.hpp"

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

std::optional<std::filesystem::path> record_file_not_read() {
  const auto not_read = [](auto& cell) { return cell.keep_file.load() || cell.unread.load(); };
  if (not_read(detail::live_config())) return Config::file_path("");
  if (not_read(detail::live_config2())) return Config::file_path("2");
  return std::nullopt;
}

}  // namespace service::config
