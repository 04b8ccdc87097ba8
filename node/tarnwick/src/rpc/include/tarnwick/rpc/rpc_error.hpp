#pragma once
// The RPC framework's errors are the protocol layer's RpcError (tarnwick/proto/rpc_error.hpp). This file adds
// what the framework needs around it: the errors it raises itself, the debug form it logs and puts into wire
// errors, and the one translation from an RpcError to the wire error (error.Error) a reply carries.

#include <cstdint>
#include <string>

#include "tarnwick/common/error.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/rpc_error.hpp"
#include "tarnwick/tunnel/tunnel_error.hpp"

namespace tarnwick::rpc {

using RpcError = proto::RpcError;
using RpcErrorKind = proto::RpcErrorKind;

// ExecutionError with a dynamic error's text.
inline RpcError execution_error(const common::Error& e) { return RpcError::execution(e.message()); }
// TunnelError carrying the tunnel error's text.
inline RpcError tunnel_rpc_error(const tunnel::TunnelError& e) { return RpcError::tunnel(e.message()); }
// Timeout: "Timeout: deadline has elapsed".
inline RpcError timeout_rpc_error() { return RpcError::timeout("deadline has elapsed"); }
inline RpcError from_wire_error(const rpc_error::Error& wire) { return proto::rpc_error_from_pb(wire); }

inline std::string display(const RpcError& e) { return e.message(); }
// Variant name with its payloads: InvalidMethodIndex(44, "S"), Timeout(Elapsed(())), Shutdown, ...
std::string debug_string(const RpcError& e);

// The wire error a reply carries for a failed request.
rpc_error::Error to_wire_error(const RpcError& e);
// The debug form of the wire error's optional error_kind, e.g. Some(Timeout(Timeout { error_message: "x" })).
std::string debug_error_kind(const rpc_error::Error& wire);

}  // namespace tarnwick::rpc
