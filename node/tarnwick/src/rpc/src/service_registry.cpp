#include "tarnwick/rpc/service_registry.hpp"

#include <vector>

namespace tarnwick::rpc {

void ServiceRegistry::register_service(ServiceServerPtr service, const std::string& domain_name) {
  const auto& info = service->service_info();
  ServiceKey key{domain_name, std::string(info.service_name), std::string(info.proto_name)};
  services_.insert(std::move(key), std::move(service));
}

void ServiceRegistry::replace_with(const ServiceRegistry& other) {
  std::vector<std::pair<ServiceKey, ServiceServerPtr>> entries;
  other.services_.for_each([&](const ServiceKey& k, const ServiceServerPtr& v) { entries.emplace_back(k, v); });
  services_.clear();
  for (auto& [k, v] : entries) services_.insert(k, v);
}

}  // namespace tarnwick::rpc
