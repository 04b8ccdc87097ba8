#pragma once
// The error of every call of the RPC framework and of every service operation.
//
// Each kind shows a fixed text: "Execution error: " + text, "Decode error: " + text, "Encode error: " + text,
// "Invalid method index: <index>, service: <service>", "Invalid service name: <name>, proto name: <proto>",
// "Invalid packet: " + text, "Timeout: " + text, "Tunnel error: " + text, "Shutdown". The protocol layer creates
// DecodeError, InvalidMethodIndex and MalformatRpcPacket and passes every other kind on unchanged.

#include <cstdint>
#include <string>

#include "velmora/base/result.hpp"

namespace rpc_error {
class Error;
}

namespace tarnwick::proto {

enum class RpcErrorKind {
  ExecutionError,
  DecodeError,
  EncodeError,
  InvalidMethodIndex,
  InvalidServiceKey,
  MalformatRpcPacket,
  Timeout,
  TunnelError,
  Shutdown,
};

struct RpcError {
  RpcErrorKind kind = RpcErrorKind::ExecutionError;
  // The detail text; for InvalidMethodIndex the service text, for InvalidServiceKey the service name.
  std::string text;
  std::uint8_t method_index = 0;  // InvalidMethodIndex only
  std::string proto_name;         // InvalidServiceKey only

  static RpcError execution(std::string text) { return {RpcErrorKind::ExecutionError, std::move(text), 0, {}}; }
  static RpcError decode(std::string text) { return {RpcErrorKind::DecodeError, std::move(text), 0, {}}; }
  static RpcError encode(std::string text) { return {RpcErrorKind::EncodeError, std::move(text), 0, {}}; }
  static RpcError invalid_method_index(std::uint8_t index, std::string service) {
    return {RpcErrorKind::InvalidMethodIndex, std::move(service), index, {}};
  }
  static RpcError invalid_service_key(std::string service_name, std::string proto_name) {
    return {RpcErrorKind::InvalidServiceKey, std::move(service_name), 0, std::move(proto_name)};
  }
  static RpcError malformat(std::string text) { return {RpcErrorKind::MalformatRpcPacket, std::move(text), 0, {}}; }
  static RpcError timeout(std::string text) { return {RpcErrorKind::Timeout, std::move(text), 0, {}}; }
  static RpcError tunnel(std::string text) { return {RpcErrorKind::TunnelError, std::move(text), 0, {}}; }
  static RpcError shutdown() { return {RpcErrorKind::Shutdown, {}, 0, {}}; }

  // The text the error shows (see the header comment).
  std::string message() const;

  bool operator==(const RpcError&) const = default;
};

template <class T>
using RpcResult = velmora::Result<T, RpcError>;

// The RpcError a caller makes of the error.Error a callee sent back in its response: invalid_method_index gives
// InvalidMethodIndex (low 8 bits of the index), invalid_service gives InvalidServiceKey with an empty proto name,
// proto_decode_error and proto_encode_error give DecodeError ("decode error", "encode error"),
// malformat_rpc_packet gives MalformatRpcPacket, other_error, execute_error and timeout give ExecutionError with
// their message, and an Error with no kind gives ExecutionError "unknown error " + its debug text.
RpcError rpc_error_from_pb(const rpc_error::Error& error);

}  // namespace tarnwick::proto
