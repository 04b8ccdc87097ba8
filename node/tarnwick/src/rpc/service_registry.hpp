#pragma once
// The services a server dispatches to, found by (domain name, service name, proto name), all three compared
// byte for byte; there is no fallback.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/controller.hpp"
#include "rpc/rpc_error.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/result.hpp"

namespace tarnwick::rpc {

using RpcBytes = velmora::Result<std::string, RpcError>;

// What every registered service presents to the server. Methods are numbered from 1 in declaration order.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual std::string service_name() const = 0;
  virtual std::string proto_name() const { return service_name(); }
  // Decodes the method's request from `input`, runs it and encodes the response; an index outside 1..N gives
  // InvalidMethodIndex, an undecodable request DecodeError.
  virtual boost::asio::awaitable<RpcBytes> call_method(BaseController controller, std::uint8_t method_index,
                                                       std::string input) = 0;
  // The method's name in lower snake case, or InvalidMethodIndex.
  virtual velmora::Result<std::string, RpcError> get_method_name(std::uint8_t method_index) const = 0;
};
using ServiceHandlerPtr = std::shared_ptr<ServiceHandler>;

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
  // Stores the handler under (domain, its service name, its proto name), replacing an earlier entry.
  void register_service(ServiceHandlerPtr handler, const std::string& domain_name);
  void unregister(const ServiceKey& key) { services_.remove(key); }
  void clear() { services_.clear(); }
  std::optional<ServiceHandlerPtr> lookup(const ServiceKey& key) const { return services_.get(key); }
  // Replaces this registry's entries with those of `other` (same keys, same shared service objects).
  void replace_with(const ServiceRegistry& other);
  std::size_t size() const { return services_.len(); }

 private:
  velmora::async::ShardedMap<ServiceKey, ServiceHandlerPtr, ServiceKeyHash> services_;
};

}  // namespace tarnwick::rpc
