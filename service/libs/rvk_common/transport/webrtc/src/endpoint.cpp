/*
 * Turns a session description into an endpoint string, a fixed prefix followed by Base64 of JSON,
 * and reads it back. Reading undoes the layers one by one and pairs the description with its SDP
 * fingerprint as key; writing first drops the ICE candidate lines from the SDP. Trouble in the
 * outer layers (prefix, Base64, UTF-8) is reported as InvalidInput, trouble in the JSON or SDP
 * inside as InvalidData.
 */
#include "service/webrtc/endpoint.hpp"

#include "service/config/protection.hpp"
#include "service/webrtc/sdp.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/utf8.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;

// An empty optional is a success without a description: the endpoint was empty, or its payload
// decoded to no bytes.
velmora::Result<std::optional<PeerDescription>, IoError> description_from_endpoint(std::string_view endpoint) {
  if (endpoint.empty()) return std::optional<PeerDescription>{};
  if (!endpoint.starts_with(kEndpointPrefix)) {
    return velmora::err(io_error(IoErrorKind::InvalidInput, "Invalid WebRTC endpoint format"));
  }
  auto decoded = velmora::base64_decode(endpoint.substr(kEndpointPrefix.size()));
  if (!decoded) return velmora::err(io_error(IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"));
  std::string_view text = velmora::text_of(*decoded);
  if (!velmora::is_valid_utf8(text)) {
    return velmora::err(io_error(IoErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8"));
  }
  if (text.empty()) return std::optional<PeerDescription>{};
  auto description = session_description_from_json(text);
  if (!description) return velmora::err(io_error(IoErrorKind::InvalidData, std::move(description).error().message));
  // The key is copied out before the next line moves the description away. An SDP without a
  // fingerprint fails here, so a returned description has its key.
  VELMORA_TRY(auto key, sdp_fingerprint(description->sdp));
  return std::optional<PeerDescription>{PeerDescription{std::move(*description), std::move(key)}};
}

std::string sdp_without_candidates(std::string_view sdp) {
  std::string out;
  // A line that ended in a bare LF grows by one byte; the spare 16 cover a few of those, and
  // beyond that the string reallocates.
  out.reserve(sdp.size() + 16);
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto lf = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? sdp.size() : lf + 1;
    // "a=x\n" and "a=x\r\n" both leave here as "a=x" and are written with CRLF.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out += line;
    out += "\r\n";
  }
  return out;
}

velmora::Result<std::string, IoError> endpoint_from_description(const SessionDescription& description,
                                                               bool relay_only) {
  SessionDescription written{description.type, sdp_without_candidates(description.sdp)};
  auto json = session_description_to_json(written, !relay_only);
  if (!json) return velmora::err(io_error(IoErrorKind::InvalidData, std::move(json).error().message));
  return std::string(kEndpointPrefix) + velmora::base64_encode(velmora::bytes_of(*json));
}

velmora::Result<std::string, IoError> sdp_fingerprint(std::string_view text) {
  auto sdp = parse_sdp(text);
  if (!sdp) return velmora::err(io_error(IoErrorKind::InvalidData, std::move(sdp).error().message));
  // Only the first attribute of each level counts: a bare "a=fingerprint" there ends the search of that level.
  if (const auto* found = find_attribute(sdp->session_attributes, "fingerprint"); found && found->value) {
    return *found->value;
  }
  // Reached only when the session level gave no value; the first application section that has one
  // then decides.
  for (const auto& media : sdp->media) {
    if (media.media != "application") continue;
    if (const auto* found = find_attribute(media.attributes, "fingerprint"); found && found->value) {
      return *found->value;
    }
  }
  return velmora::err(io_error(IoErrorKind::InvalidData, "SDP fingerprint attribute not found"));
}

}  // namespace service::webrtc
