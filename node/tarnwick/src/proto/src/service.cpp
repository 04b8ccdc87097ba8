#include "tarnwick/proto/service.hpp"

namespace tarnwick::proto {

RpcResult<std::string_view> ServiceInfo::method_name(std::uint8_t index) const {
  if (index == 0 || index > methods.size()) {
    return velmora::err(RpcError::invalid_method_index(index, std::string(service_name)));
  }
  return methods[index - 1].snake_name;
}

const MethodInfo* ServiceInfo::find(std::string_view name) const {
  for (const MethodInfo& method : methods) {
    if (method.name == name || method.snake_name == name) return &method;
  }
  return nullptr;
}

RpcTask<Json> Service::json_call(BaseController controller, std::string method_name, Json request) {
  const MethodInfo* method = service_info().find(method_name);
  if (method == nullptr) co_return velmora::err(RpcError::invalid_method_index(0, std::move(method_name)));
  std::unique_ptr<google::protobuf::Message> message(method->request_prototype->New());
  auto read = read_json(*message, request);
  if (!read) co_return velmora::err(RpcError::malformat("json error: " + read.error().message));
  VELMORA_CO_TRY(auto response, co_await call_method(method->index, std::move(controller), std::move(message)));
  auto json = to_json(*response);
  if (!json) co_return velmora::err(RpcError::malformat("json error: " + json.error().message));
  co_return std::move(json).value();
}

RpcTask<std::string> ServiceServer::call(BaseController controller, std::uint8_t method_index, std::string request) {
  return call(std::move(controller), method_index, std::make_shared<const std::string>(std::move(request)));
}

RpcTask<std::string> ServiceServer::call(BaseController controller, std::uint8_t method_index,
                                         std::shared_ptr<const std::string> request) {
  const ServiceInfo& info = service_info();
  VELMORA_CO_TRY_VOID(info.method_name(method_index));
  const MethodInfo& method = info.methods[method_index - 1];
  std::unique_ptr<google::protobuf::Message> message(method.request_prototype->New());
  auto merged = merge_from_bytes(*message, request ? std::string_view(*request) : std::string_view());
  if (!merged) co_return velmora::err(RpcError::decode(merged.error().message()));
  request.reset();  // this call's hold on the request bytes ends once they are decoded
  VELMORA_CO_TRY(auto response,
                 co_await service_->call_method(method_index, std::move(controller), std::move(message)));
  co_return encode_reusing(*response);
}

}  // namespace tarnwick::proto
