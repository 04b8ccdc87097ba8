#include "tarnwick/connector/connector_manage_rpc.hpp"

#include "tarnwick/common/error_constructors.hpp"

namespace tarnwick::connector {

proto::RpcTask<::api::instance::ListConnectorResponse> ConnectorManageRpcHandler::list_connector(
    proto::BaseController, ::api::instance::ListConnectorRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(proto::RpcError::execution(common::manual_connector_manager_unavailable_error().message()));
  ::api::instance::ListConnectorResponse reply;
  for (auto& c : manager->list_connectors()) *reply.add_connectors() = std::move(c);
  co_return reply;
}

}  // namespace tarnwick::connector
