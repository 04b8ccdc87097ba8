/*
 * Renders an RpcError as readable text and builds an RpcError from its protobuf form. Both
 * functions switch on which kind of error is held, and the conversion falls back to an execution
 * error carrying the record's debug text when no kind is set.
 */
#include "tarnwick/proto/rpc_error.hpp"

#include "error.pb.h"
#include "tarnwick/proto/debug_text.hpp"

namespace tarnwick::proto {

// The text field plays a different part for each kind: it is the service name for the two
// invalid-lookup kinds, a detail message for most others, and is ignored for Shutdown.
std::string RpcError::message() const {
  switch (kind) {
    case RpcErrorKind::ExecutionError: return "Execution error: " + text;
    case RpcErrorKind::DecodeError: return "Decode error: " + text;
    case RpcErrorKind::EncodeError: return "Encode error: " + text;
    case RpcErrorKind::InvalidMethodIndex:
      return "Invalid method index: " + std::to_string(method_index) + ", service: " + text;
    case RpcErrorKind::InvalidServiceKey: return "Invalid service name: " + text + ", proto name: " + proto_name;
    case RpcErrorKind::MalformatRpcPacket: return "Invalid packet: " + text;
    case RpcErrorKind::Timeout: return "Timeout: " + text;
    case RpcErrorKind::TunnelError: return "Tunnel error: " + text;
    case RpcErrorKind::Shutdown: return "Shutdown";
  }
  // Reached only when kind holds none of the values listed above.
  return text;
}

RpcError rpc_error_from_pb(const rpc_error::Error& error) {
  switch (error.error_kind_case()) {
    case rpc_error::Error::kInvalidMethodIndex:
      return RpcError::invalid_method_index(static_cast<std::uint8_t>(error.invalid_method_index().method_index()),
                                            error.invalid_method_index().service_name());
    case rpc_error::Error::kInvalidService:
      return RpcError::invalid_service_key(error.invalid_service().service_name(), "");
    case rpc_error::Error::kProtoDecodeError: return RpcError::decode("decode error");
    case rpc_error::Error::kProtoEncodeError: return RpcError::decode("encode error");
    case rpc_error::Error::kMalformatRpcPacket: return RpcError::malformat(error.malformat_rpc_packet().error_message());
    case rpc_error::Error::kOtherError: return RpcError::execution(error.other_error().error_message());
    case rpc_error::Error::kExecuteError: return RpcError::execution(error.execute_error().error_message());
    case rpc_error::Error::kTimeout: return RpcError::execution(error.timeout().error_message());
    // A record whose variant this schema does not know also reads as not set, since protobuf keeps
    // such data as unknown fields.
    case rpc_error::Error::ERROR_KIND_NOT_SET: break;
  }
  return RpcError::execution("unknown error " + debug_text(error));
}

}  // namespace tarnwick::proto
