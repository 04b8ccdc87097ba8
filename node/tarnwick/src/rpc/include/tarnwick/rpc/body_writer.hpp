#pragma once
// The RpcRequest and the successful RpcResponse that RPC bodies carry, written straight into a buffer in the bytes
// libprotobuf's generated serializer gives them, so that the request or reply bytes are copied once, into the body,
// rather than into a message first.
//
//   RpcRequest:  1 descriptor (never written: the packet carries it), 2 request (bytes), 3 timeout_ms (int32)
//   RpcResponse: 1 response (bytes), 2 error (a message: written by libprotobuf), 3 runtime_us (uint64)
//   A zero or empty field is left out; an int32 is sign-extended (a negative one takes 10 bytes).

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::rpc {

// Writes the RpcRequest over `out` (its room is kept).
void write_rpc_request(std::string& out, std::string_view request, std::int32_t timeout_ms);
// Writes the RpcResponse of a call that succeeded over `out` (its room is kept).
void write_rpc_response(std::string& out, std::string_view response, std::uint64_t runtime_us);

}  // namespace tarnwick::rpc
