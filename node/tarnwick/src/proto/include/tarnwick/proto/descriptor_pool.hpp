#pragma once
// The node's schema for route synchronisation as run-time descriptors, and dynamic messages over them.
//
// The node carries the descriptor set of timestamp.proto, error.proto, common.proto and peer_rpc.proto as
// constant data. One pool per process is built from it on first use and shared read-only by every instance and
// thread afterwards; it is never rebuilt. Route synchronisation decodes peer records into dynamic messages, which
// keep every field this node does not know (in input order) and write it out again, so relayed records reach the
// next peer exactly as their owners wrote them.
//
// If the embedded set did not decode, or a looked-up name were missing, the schema built into this program would
// be broken; the process stops then (std::abort after a message on standard error).

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "peer_rpc.pb.h"
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::proto {

class SchemaPool;

// A message type of the pool: a shared reference to the pool and the message's descriptor in it.
struct MessageDescriptorHandle {
  std::shared_ptr<const SchemaPool> pool;
  const google::protobuf::Descriptor* descriptor = nullptr;
};

// The three look-ups route synchronisation needs; each passes its own once-only guard, and the first one through
// builds the pool. Every look-up of one name returns the same descriptor.
MessageDescriptorHandle sync_route_info_request_descriptor();
MessageDescriptorHandle route_peer_infos_descriptor();
MessageDescriptorHandle route_peer_info_descriptor();

// Any message of the pool by full name ("peer_rpc.RoutePeerInfo"); nullopt-like empty handle when missing.
MessageDescriptorHandle find_pool_message(std::string_view full_name);

// A message of a pool descriptor holding its fields by reflection, unknown fields included.
class DynamicMessage {
 public:
  explicit DynamicMessage(MessageDescriptorHandle type);

  const google::protobuf::Descriptor* descriptor() const { return type_.descriptor; }
  google::protobuf::Message& message() { return *message_; }
  const google::protobuf::Message& message() const { return *message_; }

  // Replaces the message field `field_name` by `value` (a dynamic message of that field's type).
  void set_message_field(std::string_view field_name, DynamicMessage value);
  // Appends `value` to the repeated message field `field_name`.
  void add_message_field(std::string_view field_name, DynamicMessage value);

  // The wire form: the known fields and the kept unknown ones, all in ascending field number.
  std::string encode() const { return tarnwick::proto::encode(*message_); }

 private:
  MessageDescriptorHandle type_;
  std::unique_ptr<google::protobuf::Message> message_;
};

// Merges the encoded message `bytes` into `message`, keeping fields its descriptor does not define; errors as the
// static decoders report them.
velmora::Result<void, DecodeError> dynamic_message_merge(DynamicMessage& message, std::string_view bytes);

// Encodes `record` and merges the bytes into `message` (a dynamic RoutePeerInfo).
velmora::Result<void, DecodeError> transcode_to_dynamic(DynamicMessage& message, const peer_rpc::RoutePeerInfo& record);

namespace detail {
std::string_view embedded_route_schema();  // generated
}  // namespace detail

}  // namespace tarnwick::proto
