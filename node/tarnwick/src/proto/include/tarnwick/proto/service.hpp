#pragma once
// The shape every RPC service of the node shares, and the generic parts of its three call paths.
//
// A service interface (generated from schema/*.proto into <file>.svc.hpp) is an abstract class derived from
// Service with one asynchronous operation per method, in method-index order, taking the per-call controller and
// the request message and completing with the response message or an RpcError; after them comes json_call
// (alias invoke_json), which calls a method by its name with a JSON request. Two kinds of object implement an
// interface: the node's own service objects, and the generated client stubs <Service>Client that forward each
// call to a remote node through an RpcClient. The generated server handlers <Service>Server take a method index
// and request bytes from the RPC framework and call an implementation.
//
// Operations are Boost.Asio awaitables: they start no work until awaited, take no lock of their own, and may run
// at the same time as any other operation on the same object. Dropping a pending operation drops the inner call.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/rpc_controller.hpp"
#include "tarnwick/proto/rpc_error.hpp"
#include "tarnwick/proto/wire.hpp"

namespace tarnwick::proto {

template <class T>
using RpcTask = boost::asio::awaitable<RpcResult<T>>;

struct MethodInfo {
  std::uint8_t index;          // 1-based, in the order of the service definition
  std::string_view name;       // as the schema declares it: "GetVpnPortalInfo"
  std::string_view snake_name; // "get_vpn_portal_info"; what the framework reports for an index
  const google::protobuf::Message* request_prototype;
  const google::protobuf::Message* response_prototype;
};

struct ServiceInfo {
  std::string_view service_name;  // the bare service name ("PeerCenterRpc"), also the proto name
  std::string_view proto_name;
  std::span<const MethodInfo> methods;

  std::size_t method_count() const { return methods.size(); }
  // The snake_case name of method `index`; InvalidMethodIndex with the index and the service name otherwise.
  RpcResult<std::string_view> method_name(std::uint8_t index) const;
  // The method answering to `name`, compared byte for byte with both of its names; null when none does.
  const MethodInfo* find(std::string_view name) const;
};

class Service {
 public:
  virtual ~Service() = default;

  virtual const ServiceInfo& service_info() const = 0;

  // Calls method `index` with a request of that method's request type (as made from its request_prototype).
  // The generated interfaces implement it by awaiting their typed operation.
  virtual RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t index, BaseController controller, std::unique_ptr<google::protobuf::Message> request) = 0;

  // Calls the method named `method_name` (its schema name or its snake_case name, exactly) with the request read
  // from `request` by the JSON rules, and answers the response in JSON. An unknown name fails with
  // InvalidMethodIndex (index 0, the name); a request that does not read, or a response that cannot be written,
  // with MalformatRpcPacket "json error: " + the reason; a failing method with its own error.
  RpcTask<Json> json_call(BaseController controller, std::string method_name, Json request);

  // The same operation under its other name.
  RpcTask<Json> invoke_json(BaseController controller, std::string method_name, Json request) {
    return json_call(std::move(controller), std::move(method_name), std::move(request));
  }
};

// The server side of one service, for the RPC framework's registry: checks the method index, decodes the request,
// awaits the implementation and encodes its answer.
class ServiceServer {
 public:
  explicit ServiceServer(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  virtual ~ServiceServer() = default;

  const ServiceInfo& service_info() const { return service_->service_info(); }
  RpcResult<std::string_view> method_name(std::uint8_t index) const { return service_info().method_name(index); }

  // An index outside 1..method_count fails with InvalidMethodIndex before anything is decoded; request bytes that
  // do not decode fail with DecodeError and the implementation is not called; its errors pass unchanged.
  RpcTask<std::string> call(BaseController controller, std::uint8_t method_index, std::string request);
  // The same with the request bytes shared (the RPC server keeps them as the controller's raw input too): the call
  // holds them until they are decoded.
  RpcTask<std::string> call(BaseController controller, std::uint8_t method_index,
                            std::shared_ptr<const std::string> request);

 private:
  std::shared_ptr<Service> service_;
};

// Where a client call goes: the RPC descriptor of the call, and the method's snake_case name for statistics.
struct RpcCallTarget {
  std::string domain_name;
  std::string_view service_name;
  std::string_view proto_name;
  std::uint8_t method_index = 0;
  std::string_view method_name;
};

// The sending side of the RPC framework, as the client stubs use it.
class RpcClient {
 public:
  virtual ~RpcClient() = default;
  // Sends one encoded request and completes with the encoded response or the call's RpcError (time-out, tunnel
  // failure, remote error, ...). When the controller holds raw request bytes, those are sent instead of `request`.
  virtual RpcTask<std::string> call(BaseController controller, RpcCallTarget target, std::string request) = 0;
};

// The body of every client stub method: send the encoded request and decode the response as Response.
template <class Response>
RpcTask<Response> call_remote(std::shared_ptr<RpcClient> client, BaseController controller, RpcCallTarget target,
                              std::string request) {
  VELMORA_CO_TRY(std::string reply,
                 co_await client->call(std::move(controller), std::move(target), std::move(request)));
  auto decoded = decode<Response>(reply);
  if (!decoded) co_return velmora::err(RpcError::decode(decoded.error().message()));
  co_return std::move(decoded).value();
}

// Turns a typed result into the boxed result of call_method.
template <class Response>
RpcResult<std::unique_ptr<google::protobuf::Message>> box_response(RpcResult<Response> result) {
  if (!result) return velmora::err(std::move(result).error());
  return std::unique_ptr<google::protobuf::Message>(new Response(std::move(result).value()));
}

}  // namespace tarnwick::proto
