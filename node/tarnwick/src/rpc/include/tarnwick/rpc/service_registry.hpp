#pragma once
// The services a server dispatches to, found by (domain name, service name, proto name), all three compared
// byte for byte; there is no fallback. An entry is the protocol layer's ServiceServer (the generated server side
// of one service: method-index check, request decoding, the call, response encoding).

#include <cstdint>
#include <memory>
#include <string>

#include "tarnwick/proto/service.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/rpc/rpc_error.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::rpc {

using RpcBytes = velmora::Result<std::string, RpcError>;
using ServiceServerPtr = std::shared_ptr<proto::ServiceServer>;

struct ServiceKey {
  std::string domain_name;
  std::string service_name;
  std::string proto_name;
  bool operator==(const ServiceKey&) const = default;
};
struct ServiceKeyHash {
  std::size_t operator()(const ServiceKey& k) const {
    std::hash<std::string> h;
    return h(k.domain_name) ^ (h(k.service_name) * 31) ^ (h(k.proto_name) * 1009);
  }
};

class ServiceRegistry {
 public:
  ServiceRegistry() : services_(16) {}
  // Stores the service under (domain, its service name, its proto name), replacing an earlier entry; a request
  // already dispatched to the earlier one keeps it until it ends.
  void register_service(ServiceServerPtr service, const std::string& domain_name);
  void register_service(std::shared_ptr<proto::Service> service, const std::string& domain_name) {
    register_service(std::make_shared<proto::ServiceServer>(std::move(service)), domain_name);
  }
  void unregister(const ServiceKey& key) { services_.remove(key); }
  void clear() { services_.clear(); }
  std::optional<ServiceServerPtr> lookup(const ServiceKey& key) const { return services_.get(key); }
  // Replaces this registry's entries with those of `other` (same keys, same shared service objects).
  void replace_with(const ServiceRegistry& other);
  std::size_t size() const { return services_.len(); }

 private:
  velmora::async::ShardedMap<ServiceKey, ServiceServerPtr, ServiceKeyHash> services_;
};

}  // namespace tarnwick::rpc
