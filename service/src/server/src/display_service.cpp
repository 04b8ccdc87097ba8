#include "service/server/display_service.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

namespace service::server {

namespace {

struct Registry {
  std::shared_mutex mutex;  // guards entries
  std::set<std::string, std::less<>> entries;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

void add_display_service_entry(std::string id_text) {
  std::unique_lock lock(registry().mutex);
  registry().entries.insert(std::move(id_text));
}

void forget_display_service_entry(std::string_view id_text) {
  std::unique_lock lock(registry().mutex);
  if (auto found = registry().entries.find(id_text); found != registry().entries.end()) registry().entries.erase(found);
}

std::vector<std::string> display_service_entries() {
  std::shared_lock lock(registry().mutex);
  return {registry().entries.begin(), registry().entries.end()};
}

}  // namespace service::server
