#pragma once
// The services a server dispatches to, found by (domain name, service name, proto name), all three compared
// byte for byte; there is no fallback. An entry is the protocol layer's ServiceServer (the generated server side
// of one service: method-index check, request decoding, the call, response encoding).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  ServiceRegistry();
  // Stores the service under (domain, its service name, its proto name), replacing an earlier entry; a request
  // already dispatched to the earlier one keeps it until it ends.
  void register_service(ServiceServerPtr service, const std::string& domain_name);
  void register_service(std::shared_ptr<proto::Service> service, const std::string& domain_name) {
    register_service(std::make_shared<proto::ServiceServer>(std::move(service)), domain_name);
  }
  void unregister(const ServiceKey& key);
  void clear();
  std::optional<ServiceServerPtr> lookup(const ServiceKey& key) const { return services_.get(key); }
  // The same look-up by the three names as they lie in a request. The thread remembers its last answer (without
  // holding the service) until the next change of this registry, so that a run of requests to one service builds
  // no key and takes no lock. Any thread may call it.
  std::optional<ServiceServerPtr> lookup(std::string_view domain_name, std::string_view service_name,
                                         std::string_view proto_name) const;
  // Replaces this registry's entries with those of `other` (same keys, same shared service objects).
  void replace_with(const ServiceRegistry& other);
  std::size_t size() const { return services_.len(); }

 private:
  // Counts the changes; bumped after each one, so that a remembered answer is never used past a change it missed.
  void changed() { version_.fetch_add(1, std::memory_order_release); }

  velmora::async::ShardedMap<ServiceKey, ServiceServerPtr, ServiceKeyHash> services_;
  // Tells this registry's remembered answers from another's, also one at the same address later.
  const std::uint64_t id_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace tarnwick::rpc
