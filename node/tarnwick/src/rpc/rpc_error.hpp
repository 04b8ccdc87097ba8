#pragma once
// The RPC framework's error, its texts, and the translation from and to the wire error (error.Error) that
// replies carry.

#include <cstdint>
#include <string>

#include "tarnwick/proto/messages.hpp"
#include "tunnel/tunnel_error.hpp"

namespace tarnwick::rpc {

// A dynamic error: a message with an optional cause (the node's shared error value takes its place once it is
// on main).
struct DynamicError {
  std::string message;
  std::string cause;
  // The message, then "Caused by:" and the cause when there is one.
  std::string debug_text() const;
};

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
  RpcErrorKind kind = RpcErrorKind::Shutdown;
  DynamicError execution;          // ExecutionError
  std::string text;                // DecodeError/EncodeError description, MalformatRpcPacket text
  std::uint8_t method_index = 0;   // InvalidMethodIndex
  std::string service_name;        // InvalidMethodIndex, InvalidServiceKey
  std::string proto_name;          // InvalidServiceKey
  tunnel::TunnelError tunnel;      // TunnelError

  static RpcError execution_error(DynamicError e);
  static RpcError execution_error(std::string message) { return execution_error(DynamicError{std::move(message), {}}); }
  static RpcError decode_error(std::string description);
  static RpcError encode_error(std::string description);
  static RpcError invalid_method_index(std::uint8_t index, std::string service);
  static RpcError invalid_service_key(std::string service, std::string proto);
  static RpcError malformat(std::string text);
  static RpcError timeout();
  static RpcError tunnel_error(tunnel::TunnelError e);
  static RpcError shutdown();

  // The framework error for a wire error.
  static RpcError from_wire_error(const rpc_error::Error& wire);
};

// "Execution error: ...", "Decode error: ...", "Invalid method index: 1, service: S", "Timeout: deadline has
// elapsed", "Tunnel error: ...", "Shutdown".
std::string display(const RpcError& e);
// Variant name with the debug forms of its payloads: InvalidMethodIndex(44, "S"), Shutdown, ...
std::string debug_string(const RpcError& e);

// The wire error a reply carries for a failed request.
rpc_error::Error to_wire_error(const RpcError& e);
// The debug form of the wire error's optional error_kind, e.g. Some(Timeout(Timeout { error_message: "x" })).
std::string debug_error_kind(const rpc_error::Error& wire);

}  // namespace tarnwick::rpc
