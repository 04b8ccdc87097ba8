#pragma once
// The WebRTC endpoint text that carries a session description in each direction: "webrtc://" followed by the
// canonical, padded standard Base64 of a JSON session description. An empty text, or the bare prefix, carries
// none (the side that reads it offers); a description read from the peer comes with its session key, the value
// of the offer's "fingerprint" attribute.

#include <optional>
#include <string>
#include <string_view>

#include "service/transport/io_error.hpp"
#include "service/webrtc/session_description.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";

struct PeerDescription {
  SessionDescription description;  // exactly as received; its type is not examined
  std::string session_key;
};

// Prefix, Base64 and UTF-8 faults are InvalidInput errors with their fixed texts; faults of the JSON and of the
// SDP are InvalidData errors carrying the reader's text.
velmora::Result<std::optional<PeerDescription>, transport::IoError> description_from_endpoint(
    std::string_view endpoint);

// The description's SDP without candidate and end-of-candidates lines, every line ended by CR LF.
velmora::Result<std::string, transport::IoError> endpoint_from_description(const SessionDescription& description,
                                                                          bool relay_only);

// The value of the first "fingerprint" attribute at the session level, else of the first in an "application"
// media section; an attribute without a value ends the search of its level or section.
velmora::Result<std::string, transport::IoError> sdp_fingerprint(std::string_view sdp);

// The SDP text as written into an endpoint: candidate lines dropped, CR LF line ends.
std::string sdp_without_candidates(std::string_view sdp);

}  // namespace service::webrtc
