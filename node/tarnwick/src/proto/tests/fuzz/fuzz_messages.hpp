#pragma once
// The messages the node's codec targets read, chosen by the input's first byte: first a fixed list of the ones
// that hold every kind of field (the RPC packet first; the list only grows at its end, so that the seeds keep
// their meaning), then every other message of the node's packages in name order.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "tarnwick/proto/messages.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace tarnwick::proto::fuzz {

inline constexpr std::array<std::string_view, 21> kFixedMessages = {
    "common.RpcPacket",                       // 0
    "common.RpcRequest",                      // 1
    "common.RpcResponse",                     // 2
    "common.SocketAddr",                      // 3
    "common.IpInet",                          // 4
    "common.TunnelInfo",                      // 5
    "peer_rpc.SyncRouteInfoRequest",          // 6
    "peer_rpc.RoutePeerInfo",                 // 7
    "peer_rpc.PeerInfoForGlobalMap",          // 8
    "peer_rpc.GetGlobalPeerMapResponse",      // 9
    "peer_rpc.HandshakeRequest",              // 10
    "peer_rpc.Ipv6PublicAddrLeaseReply",      // 11
    "acl.Acl",                                // 12
    "api.manage.NetworkConfig",               // 13
    "api.manage.RunNetworkInstanceRequest",   // 14
    "api.instance.PeerConnInfo",              // 15
    "api.instance.ListGlobalForeignNetworkResponse",  // 16
    "rpc_error.Error",                        // 17
    "api.config.PatchConfigRequest",          // 18
    "acl.AclStats",                           // 19
    "api.instance.MetricSnapshot",            // 20
};

inline void collect_messages(const google::protobuf::Descriptor* message, std::vector<std::string>& names) {
  if (message->options().map_entry()) return;
  names.push_back(message->full_name());
  for (int i = 0; i < message->nested_type_count(); ++i) collect_messages(message->nested_type(i), names);
}

// The prototypes, in selector order; built once.
inline const std::vector<const google::protobuf::Message*>& message_prototypes() {
  static const std::vector<const google::protobuf::Message*> prototypes = [] {
    // The generated classes register their files when linked in; naming one message of each file links it.
    const google::protobuf::Descriptor* anchors[] = {
        ::common::RpcPacket::descriptor(),       ::rpc_error::Error::descriptor(),
        ::peer_rpc::RoutePeerInfo::descriptor(), ::acl::Acl::descriptor(),
        ::api::instance::PeerInfo::descriptor(), ::api::manage::NetworkConfig::descriptor(),
        ::api::config::GetConfigRequest::descriptor(), ::api::logger::GetLoggerConfigRequest::descriptor(),
        ::web::DeviceOsInfo::descriptor()};
    std::vector<std::string> rest;
    for (const google::protobuf::Descriptor* anchor : anchors) {
      const google::protobuf::FileDescriptor* file = anchor->file();
      for (int i = 0; i < file->message_type_count(); ++i) collect_messages(file->message_type(i), rest);
    }
    std::sort(rest.begin(), rest.end());
    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
    std::vector<std::string> names(kFixedMessages.begin(), kFixedMessages.end());
    for (const std::string& name : rest) {
      if (std::find(kFixedMessages.begin(), kFixedMessages.end(), name) == kFixedMessages.end()) names.push_back(name);
    }
    std::vector<const google::protobuf::Message*> out;
    for (const std::string& name : names) {
      const google::protobuf::Descriptor* d =
          google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
      VELMORA_FUZZ_CHECK(d != nullptr);  // a message of the fixed list was renamed: keep the list in step
      out.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d));
    }
    return out;
  }();
  return prototypes;
}

inline const google::protobuf::Message& select_message(std::uint8_t selector) {
  const auto& prototypes = message_prototypes();
  return *prototypes[selector % prototypes.size()];
}

}  // namespace tarnwick::proto::fuzz
