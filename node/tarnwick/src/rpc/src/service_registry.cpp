#include "tarnwick/rpc/service_registry.hpp"

#include <vector>

namespace tarnwick::rpc {

namespace {

std::atomic<std::uint64_t> next_registry_id{1};

// A thread's last look-up by names: its registry, that registry's change count then, the names and the answer.
struct LastLookup {
  std::uint64_t registry = 0;  // none yet
  std::uint64_t version = 0;
  std::string domain_name;
  std::string service_name;
  std::string proto_name;
  bool found = false;
  // Not owning: a service taken out of the registry goes when its last request ends, as it did before.
  std::weak_ptr<proto::ServiceServer> service;
};
thread_local LastLookup t_last_lookup;

}  // namespace

ServiceRegistry::ServiceRegistry()
    : services_(16), id_(next_registry_id.fetch_add(1, std::memory_order_relaxed)) {}

void ServiceRegistry::register_service(ServiceServerPtr service, const std::string& domain_name) {
  const auto& info = service->service_info();
  ServiceKey key{domain_name, std::string(info.service_name), std::string(info.proto_name)};
  services_.insert(std::move(key), std::move(service));
  changed();
}

void ServiceRegistry::unregister(const ServiceKey& key) {
  services_.remove(key);
  changed();
}

void ServiceRegistry::clear() {
  services_.clear();
  changed();
}

std::optional<ServiceServerPtr> ServiceRegistry::lookup(std::string_view domain_name, std::string_view service_name,
                                                        std::string_view proto_name) const {
  // Read before the table: a change made after this read bumps the count past it, and the answer below is then
  // remembered under a count that no later look-up matches.
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  LastLookup& last = t_last_lookup;
  if (last.registry == id_ && last.version == version && last.domain_name == domain_name &&
      last.service_name == service_name && last.proto_name == proto_name) {
    if (!last.found) return std::nullopt;
    // The registry holds its entry until a change, which the count would show.
    if (auto service = last.service.lock()) return service;
  }
  auto found = services_.get(ServiceKey{std::string(domain_name), std::string(service_name), std::string(proto_name)});
  last.registry = id_;
  last.version = version;
  last.domain_name.assign(domain_name);
  last.service_name.assign(service_name);
  last.proto_name.assign(proto_name);
  last.found = found.has_value();
  if (found) {
    last.service = *found;
  } else {
    last.service.reset();
  }
  return found;
}

void ServiceRegistry::replace_with(const ServiceRegistry& other) {
  std::vector<std::pair<ServiceKey, ServiceServerPtr>> entries;
  other.services_.for_each([&](const ServiceKey& k, const ServiceServerPtr& v) { entries.emplace_back(k, v); });
  services_.clear();
  for (auto& [k, v] : entries) services_.insert(k, v);
  changed();
}

}  // namespace tarnwick::rpc
