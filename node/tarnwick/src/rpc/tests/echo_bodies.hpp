#pragma once
// The bodies the round-trip benchmark sends (an echo request of a 100-byte url and its reply), for the tests and
// the compressor benchmark that measure what compressing them costs.

#include <string>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::rpc::testing {

inline std::string echo_url() {
  ::common::Url url;
  url.set_url(std::string(100, 'p'));
  return url.SerializeAsString();
}

inline std::string echo_request_body() {
  ::common::RpcRequest request;
  request.set_request(echo_url());
  request.set_timeout_ms(5000);
  return request.SerializeAsString();
}

inline std::string echo_reply_body() {
  ::common::RpcResponse response;
  response.set_response(echo_url());
  response.set_runtime_us(3);
  return response.SerializeAsString();
}

}  // namespace tarnwick::rpc::testing
