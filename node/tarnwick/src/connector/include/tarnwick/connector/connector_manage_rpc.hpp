#pragma once
// The instance's answer to the management call that lists its connectors: the manual connector manager's
// listing, or the manager's "not available" error once it is gone.

#include <memory>

#include "api_instance.svc.hpp"
#include "tarnwick/connector/manual_connector.hpp"

namespace tarnwick::connector {

class ConnectorManageRpcHandler final : public ::api::instance::ConnectorManageRpc {
 public:
  explicit ConnectorManageRpcHandler(std::weak_ptr<ManualConnectorManager> manager) : manager_(std::move(manager)) {}
  proto::RpcTask<::api::instance::ListConnectorResponse> list_connector(proto::BaseController controller,
                                                                        ::api::instance::ListConnectorRequest request) override;

 private:
  std::weak_ptr<ManualConnectorManager> manager_;
};

}  // namespace tarnwick::connector
