#include "rpc/rpc_error.hpp"

namespace tarnwick::rpc {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string DynamicError::debug_text() const {
  if (cause.empty()) return message;
  return message + "\n\nCaused by:\n    " + cause;
}

RpcError RpcError::execution_error(DynamicError e) {
  RpcError r;
  r.kind = RpcErrorKind::ExecutionError;
  r.execution = std::move(e);
  return r;
}
RpcError RpcError::decode_error(std::string description) {
  RpcError r;
  r.kind = RpcErrorKind::DecodeError;
  r.text = std::move(description);
  return r;
}
RpcError RpcError::encode_error(std::string description) {
  RpcError r;
  r.kind = RpcErrorKind::EncodeError;
  r.text = std::move(description);
  return r;
}
RpcError RpcError::invalid_method_index(std::uint8_t index, std::string service) {
  RpcError r;
  r.kind = RpcErrorKind::InvalidMethodIndex;
  r.method_index = index;
  r.service_name = std::move(service);
  return r;
}
RpcError RpcError::invalid_service_key(std::string service, std::string proto) {
  RpcError r;
  r.kind = RpcErrorKind::InvalidServiceKey;
  r.service_name = std::move(service);
  r.proto_name = std::move(proto);
  return r;
}
RpcError RpcError::malformat(std::string text) {
  RpcError r;
  r.kind = RpcErrorKind::MalformatRpcPacket;
  r.text = std::move(text);
  return r;
}
RpcError RpcError::timeout() {
  RpcError r;
  r.kind = RpcErrorKind::Timeout;
  return r;
}
RpcError RpcError::tunnel_error(tunnel::TunnelError e) {
  RpcError r;
  r.kind = RpcErrorKind::TunnelError;
  r.tunnel = std::move(e);
  return r;
}
RpcError RpcError::shutdown() { return RpcError{}; }

RpcError RpcError::from_wire_error(const rpc_error::Error& wire) {
  using K = rpc_error::Error::ErrorKindCase;
  switch (wire.error_kind_case()) {
    case K::kOtherError: return execution_error(wire.other_error().error_message());
    case K::kInvalidMethodIndex:
      return invalid_method_index(static_cast<std::uint8_t>(wire.invalid_method_index().method_index() & 0xff),
                                  wire.invalid_method_index().service_name());
    case K::kInvalidService: return invalid_service_key(wire.invalid_service().service_name(), "");
    case K::kProtoDecodeError: return decode_error("decode error");
    case K::kProtoEncodeError: return decode_error("encode error");
    case K::kExecuteError: return execution_error(wire.execute_error().error_message());
    case K::kMalformatRpcPacket: return malformat(wire.malformat_rpc_packet().error_message());
    case K::kTimeout: return execution_error(wire.timeout().error_message());
    case K::ERROR_KIND_NOT_SET: break;
  }
  return execution_error("unknown error Error { error_kind: None }");
}

std::string display(const RpcError& e) {
  switch (e.kind) {
    case RpcErrorKind::ExecutionError: return "Execution error: " + e.execution.message;
    case RpcErrorKind::DecodeError: return "Decode error: " + e.text;
    case RpcErrorKind::EncodeError: return "Encode error: " + e.text;
    case RpcErrorKind::InvalidMethodIndex:
      return "Invalid method index: " + std::to_string(e.method_index) + ", service: " + e.service_name;
    case RpcErrorKind::InvalidServiceKey:
      return "Invalid service name: " + e.service_name + ", proto name: " + e.proto_name;
    case RpcErrorKind::MalformatRpcPacket: return "Invalid packet: " + e.text;
    case RpcErrorKind::Timeout: return "Timeout: deadline has elapsed";
    case RpcErrorKind::TunnelError: return "Tunnel error: " + tunnel::display(e.tunnel);
    case RpcErrorKind::Shutdown: return "Shutdown";
  }
  return "?";
}

std::string debug_string(const RpcError& e) {
  switch (e.kind) {
    case RpcErrorKind::ExecutionError: return "ExecutionError(" + quoted(e.execution.message) + ")";
    case RpcErrorKind::DecodeError: return "DecodeError(" + quoted(e.text) + ")";
    case RpcErrorKind::EncodeError: return "EncodeError(" + quoted(e.text) + ")";
    case RpcErrorKind::InvalidMethodIndex:
      return "InvalidMethodIndex(" + std::to_string(e.method_index) + ", " + quoted(e.service_name) + ")";
    case RpcErrorKind::InvalidServiceKey:
      return "InvalidServiceKey(" + quoted(e.service_name) + ", " + quoted(e.proto_name) + ")";
    case RpcErrorKind::MalformatRpcPacket: return "MalformatRpcPacket(" + quoted(e.text) + ")";
    case RpcErrorKind::Timeout: return "Timeout(Elapsed(()))";
    case RpcErrorKind::TunnelError: return "TunnelError(" + tunnel::debug_string(e.tunnel) + ")";
    case RpcErrorKind::Shutdown: return "Shutdown";
  }
  return "?";
}

rpc_error::Error to_wire_error(const RpcError& e) {
  rpc_error::Error wire;
  switch (e.kind) {
    case RpcErrorKind::ExecutionError:
      wire.mutable_execute_error()->set_error_message(e.execution.debug_text());
      break;
    case RpcErrorKind::DecodeError: wire.mutable_proto_decode_error(); break;
    case RpcErrorKind::EncodeError: wire.mutable_proto_encode_error(); break;
    case RpcErrorKind::InvalidMethodIndex:
      wire.mutable_invalid_method_index()->set_service_name(e.service_name);
      wire.mutable_invalid_method_index()->set_method_index(e.method_index);
      break;
    case RpcErrorKind::InvalidServiceKey: wire.mutable_invalid_service()->set_service_name(e.service_name); break;
    case RpcErrorKind::MalformatRpcPacket: wire.mutable_malformat_rpc_packet()->set_error_message(e.text); break;
    case RpcErrorKind::Timeout: wire.mutable_timeout()->set_error_message("Elapsed(())"); break;
    case RpcErrorKind::TunnelError:
    case RpcErrorKind::Shutdown: wire.mutable_other_error()->set_error_message(debug_string(e)); break;
  }
  return wire;
}

std::string debug_error_kind(const rpc_error::Error& wire) {
  using K = rpc_error::Error::ErrorKindCase;
  auto with_message = [](const char* variant, const char* type, const std::string& message) {
    return std::string("Some(") + variant + "(" + type + " { error_message: " + quoted(message) + " }))";
  };
  switch (wire.error_kind_case()) {
    case K::kOtherError: return with_message("OtherError", "OtherError", wire.other_error().error_message());
    case K::kInvalidMethodIndex:
      return "Some(InvalidMethodIndex(InvalidMethodIndex { service_name: " +
             quoted(wire.invalid_method_index().service_name()) +
             ", method_index: " + std::to_string(wire.invalid_method_index().method_index()) + " }))";
    case K::kInvalidService:
      return "Some(InvalidService(InvalidService { service_name: " + quoted(wire.invalid_service().service_name()) +
             " }))";
    case K::kProtoDecodeError: return "Some(ProtoDecodeError(ProtoDecodeError))";
    case K::kProtoEncodeError: return "Some(ProtoEncodeError(ProtoEncodeError))";
    case K::kExecuteError: return with_message("ExecuteError", "ExecuteError", wire.execute_error().error_message());
    case K::kMalformatRpcPacket:
      return with_message("MalformatRpcPacket", "MalformatRpcPacket", wire.malformat_rpc_packet().error_message());
    case K::kTimeout: return with_message("Timeout", "Timeout", wire.timeout().error_message());
    case K::ERROR_KIND_NOT_SET: break;
  }
  return "None";
}

}  // namespace tarnwick::rpc
