#include "rpc/service_registry.hpp"

#include <vector>

namespace tarnwick::rpc {

void ServiceRegistry::register_service(ServiceHandlerPtr handler, const std::string& domain_name) {
  ServiceKey key{domain_name, handler->service_name(), handler->proto_name()};
  services_.insert(std::move(key), std::move(handler));
}

void ServiceRegistry::replace_with(const ServiceRegistry& other) {
  std::vector<std::pair<ServiceKey, ServiceHandlerPtr>> entries;
  other.services_.for_each([&](const ServiceKey& k, const ServiceHandlerPtr& v) { entries.emplace_back(k, v); });
  services_.clear();
  for (auto& [k, v] : entries) services_.insert(k, v);
}

}  // namespace tarnwick::rpc
