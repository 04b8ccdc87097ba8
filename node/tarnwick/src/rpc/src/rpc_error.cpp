/*
 * Turns an RPC error into log text and into the protobuf error that travels in a reply, and turns
 * such a protobuf error into text as well. The functions keep no state and can be called in any
 * order. Only the wire conversion depends on another of them: it borrows the log text for the
 * kinds that have no wire case of their own.
 */
#include "tarnwick/rpc/rpc_error.hpp"

#include "velmora/base/debug_quote.hpp"

namespace tarnwick::rpc {
std::string debug_string(const RpcError& e) {
  // The meaning of `text` depends on the kind: a message for most, the service name for the two
  // Invalid kinds; Timeout and Shutdown ignore it.
  switch (e.kind) {
    case RpcErrorKind::ExecutionError: return "ExecutionError(" + velmora::quote_debug(e.text) + ")";
    case RpcErrorKind::DecodeError: return "DecodeError(" + velmora::quote_debug(e.text) + ")";
    case RpcErrorKind::EncodeError: return "EncodeError(" + velmora::quote_debug(e.text) + ")";
    case RpcErrorKind::InvalidMethodIndex:
      return "InvalidMethodIndex(" + std::to_string(e.method_index) + ", " + velmora::quote_debug(e.text) + ")";
    case RpcErrorKind::InvalidServiceKey:
      return "InvalidServiceKey(" + velmora::quote_debug(e.text) + ", " + velmora::quote_debug(e.proto_name) + ")";
    case RpcErrorKind::MalformatRpcPacket: return "MalformatRpcPacket(" + velmora::quote_debug(e.text) + ")";
    case RpcErrorKind::Timeout: return "Timeout(Elapsed(()))";
    case RpcErrorKind::TunnelError: return "TunnelError(" + velmora::quote_debug(e.text) + ")";
    case RpcErrorKind::Shutdown: return "Shutdown";
  }
  // Reached only by a value outside the listed kinds; with no default label, a compiler can warn
  // when a new kind is not handled.
  return "?";
}

// Lossy: the texts of DecodeError and EncodeError and the `proto_name` of InvalidServiceKey are
// not sent.
rpc_error::Error to_wire_error(const RpcError& e) {
  rpc_error::Error wire;
  switch (e.kind) {
    case RpcErrorKind::ExecutionError:
      wire.mutable_execute_error()->set_error_message(e.text);
      break;
    // The mutable call alone selects the oneof case; without it the error would go out with no
    // kind set.
    case RpcErrorKind::DecodeError: wire.mutable_proto_decode_error(); break;
    case RpcErrorKind::EncodeError: wire.mutable_proto_encode_error(); break;
    case RpcErrorKind::InvalidMethodIndex:
      wire.mutable_invalid_method_index()->set_service_name(e.text);
      wire.mutable_invalid_method_index()->set_method_index(e.method_index);
      break;
    case RpcErrorKind::InvalidServiceKey: wire.mutable_invalid_service()->set_service_name(e.text); break;
    case RpcErrorKind::MalformatRpcPacket: wire.mutable_malformat_rpc_packet()->set_error_message(e.text); break;
    case RpcErrorKind::Timeout: wire.mutable_timeout()->set_error_message("Elapsed(())"); break;
    case RpcErrorKind::TunnelError:
    // Both kinds share one wire case, so the receiver can tell them apart only by the message:
    // Shutdown arrives as other_error with the message "Shutdown".
    case RpcErrorKind::Shutdown: wire.mutable_other_error()->set_error_message(debug_string(e)); break;
  }
  return wire;
}

std::string debug_error_kind(const rpc_error::Error& wire) {
  using K = rpc_error::Error::ErrorKindCase;
  // `variant` names the oneof case and `type` the message inside it, so a timeout reads
  // Some(Timeout(Timeout { error_message: "Elapsed(())" })).
  auto with_message = [](const char* variant, const char* type, const std::string& message) {
    return std::string("Some(") + variant + "(" + type + " { error_message: " + velmora::quote_debug(message) + " }))";
  };
  switch (wire.error_kind_case()) {
    case K::kOtherError: return with_message("OtherError", "OtherError", wire.other_error().error_message());
    case K::kInvalidMethodIndex:
      return "Some(InvalidMethodIndex(InvalidMethodIndex { service_name: " +
             velmora::quote_debug(wire.invalid_method_index().service_name()) +
             ", method_index: " + std::to_string(wire.invalid_method_index().method_index()) + " }))";
    case K::kInvalidService:
      return "Some(InvalidService(InvalidService { service_name: " +
             velmora::quote_debug(wire.invalid_service().service_name()) + " }))";
    case K::kProtoDecodeError: return "Some(ProtoDecodeError(ProtoDecodeError))";
    case K::kProtoEncodeError: return "Some(ProtoEncodeError(ProtoEncodeError))";
    case K::kExecuteError: return with_message("ExecuteError", "ExecuteError", wire.execute_error().error_message());
    case K::kMalformatRpcPacket:
      return with_message("MalformatRpcPacket", "MalformatRpcPacket", wire.malformat_rpc_packet().error_message());
    case K::kTimeout: return with_message("Timeout", "Timeout", wire.timeout().error_message());
    case K::ERROR_KIND_NOT_SET: break;
  }
  // An error with no kind set, such as a default-constructed one, ends here.
  return "None";
}

}  // namespace tarnwick::rpc
