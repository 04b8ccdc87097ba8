#pragma once
// A gathered local ICE candidate as the JSON text handed to the peer:
//   {"candidate":"candidate:<attribute>","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}
// compact, keys in this order.

#include <string>
#include <string_view>

#include "service/webrtc/session_description.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

// `attribute` is the candidate's SDP attribute text after "candidate:". Fails only when it is not UTF-8.
velmora::Result<std::string, JsonError> local_candidate_json(std::string_view attribute);

}  // namespace service::webrtc
