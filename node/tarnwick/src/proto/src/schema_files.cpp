#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/schema_names.hpp"

namespace tarnwick::proto {

std::vector<const google::protobuf::FileDescriptor*> schema_files() {
  return {rpc_error::Error::descriptor()->file(),
          common::UUID::descriptor()->file(),
          peer_rpc::RoutePeerInfo::descriptor()->file(),
          acl::Acl::descriptor()->file(),
          api::instance::Route::descriptor()->file(),
          api::manage::NetworkConfig::descriptor()->file(),
          web::HeartbeatRequest::descriptor()->file(),
          api::config::InstanceConfigPatch::descriptor()->file(),
          api::logger::GetLoggerConfigResponse::descriptor()->file()};
}

}  // namespace tarnwick::proto
