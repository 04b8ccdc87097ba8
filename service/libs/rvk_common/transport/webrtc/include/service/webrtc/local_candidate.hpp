#pragma once
// A gathered local ICE candidate as the JSON text handed to the peer:
//   {"candidate":"candidate:<attribute>","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}
// compact, keys in this order.

#include <optional>
#include <string>
#include <string_view>

#include "service/transport/io_error.hpp"
#include "service/webrtc/session_description.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

// `attribute` is the candidate's SDP attribute text after "candidate:". Fails only when it is not UTF-8.
velmora::Result<std::string, JsonError> local_candidate_json(std::string_view attribute);

// A candidate the peer trickled, as the "a=candidate:..." line ICE takes, or nullopt for the end of the peer's
// candidates. The text is the JSON form (an object with a string member "candidate", as we and browsers write
// it; an empty "candidate" is the end) or the bare "candidate:..." text, with or without "a=". The candidate text
// must be one line: it becomes an SDP attribute line.
velmora::Result<std::optional<std::string>, transport::IoError> read_remote_candidate(std::string_view text);

}  // namespace service::webrtc
