#pragma once
// The SDP reader: a session description text split into its session level and its media sections, with the
// attributes of each in order. It checks the line grammar (a lower-case type letter, "=", a value without NUL),
// that the text starts with "v=0" and that every "m=" line names a media type, a port, a protocol and at least
// one format; it does not interpret other lines. Its error texts name line numbers and type letters only, never
// line contents: an SDP body carries ICE passwords and must not reach a log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::webrtc {

// "a=name" (no value) or "a=name:value" (a value, possibly empty).
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;
};

// One line that is neither an attribute nor the "m=" line: its type letter and value.
struct SdpLine {
  char type = 0;
  std::string value;
};

struct SdpMedia {
  std::string media;  // "application", "audio", ...
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_count;  // "9/2"
  std::string proto;                        // "UDP/DTLS/SCTP"
  std::vector<std::string> formats;         // "webrtc-datachannel", "5000", ...
  std::vector<SdpLine> lines;               // c=, b=, i=, k= in order
  std::vector<SdpAttribute> attributes;
};

struct Sdp {
  std::vector<SdpLine> session_lines;  // v=, o=, s=, t=, ... in order
  std::vector<SdpAttribute> session_attributes;
  std::vector<SdpMedia> media;
};

struct SdpError {
  std::string message;
};

// Lines end at LF, a CR before it is dropped; a last line without LF counts when it is not empty. An empty line
// inside the text is refused.
velmora::Result<Sdp, SdpError> parse_sdp(std::string_view text);

// The first attribute with this name among `attributes`; nullptr when there is none.
const SdpAttribute* find_attribute(const std::vector<SdpAttribute>& attributes, std::string_view name);

}  // namespace service::webrtc
