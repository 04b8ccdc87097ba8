#pragma once
// A session description as the two sides exchange it (a type and an SDP text), and its JSON form: the compact
// writer with its keys in byte order, and the reader that takes an object with "type" and "sdp" exactly once
// each (other keys skipped) or an array of the two, type first.

#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace service::webrtc {

enum class SdpType { Offer, Pranswer, Answer, Rollback, Unspecified };

// "offer", "pranswer", "answer", "rollback", "Unspecified".
std::string_view sdp_type_name(SdpType type);
// The five names exactly as sdp_type_name writes them.
std::optional<SdpType> sdp_type_from_name(std::string_view name);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;

  bool operator==(const SessionDescription&) const = default;
};

// Texts of the JSON reader and writer. They quote key names and type names; never the SDP text.
struct JsonError {
  std::string message;
};

velmora::Result<SessionDescription, JsonError> session_description_from_json(std::string_view text);

// {"ice_policy":"all","sdp":...,"type":...}; "ice_policy" only when `with_ice_policy`. Fails only when the SDP
// text is not UTF-8.
velmora::Result<std::string, JsonError> session_description_to_json(const SessionDescription& description,
                                                                   bool with_ice_policy);

}  // namespace service::webrtc
