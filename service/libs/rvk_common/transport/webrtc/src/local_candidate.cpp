#include "service/webrtc/local_candidate.hpp"

#include <nlohmann/json.hpp>

namespace service::webrtc {

velmora::Result<std::string, JsonError> local_candidate_json(std::string_view attribute) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["candidate"] = "candidate:" + std::string(attribute);
  object["sdpMid"] = "";
  object["sdpMLineIndex"] = 0;
  object["usernameFragment"] = nullptr;
  try {
    return object.dump();
  } catch (const nlohmann::ordered_json::type_error&) {
    return velmora::err(JsonError{"the candidate text is not UTF-8"});
  }
}

velmora::Result<std::optional<std::string>, transport::IoError> read_remote_candidate(std::string_view text) {
  using transport::IoErrorKind;
  using transport::io_error;
  std::string attribute;
  if (text.starts_with("{")) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      return velmora::err(io_error(IoErrorKind::InvalidData, "candidate JSON is not an object"));
    }
    const auto member = json.find("candidate");
    if (member == json.end() || !member->is_string()) {
      return velmora::err(io_error(IoErrorKind::InvalidData, "candidate JSON without a candidate text"));
    }
    attribute = member->get<std::string>();
    if (attribute.empty()) return std::optional<std::string>();
  } else {
    attribute = std::string(text);
  }
  std::string_view bare = attribute;
  if (bare.starts_with("a=")) bare.remove_prefix(2);
  if (!bare.starts_with("candidate:") || bare.size() == 10) {
    return velmora::err(io_error(IoErrorKind::InvalidData, "candidate text does not begin with \"candidate:\""));
  }
  if (bare.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return velmora::err(io_error(IoErrorKind::InvalidData, "candidate text is not one line"));
  }
  return std::optional<std::string>("a=" + std::string(bare));
}

}  // namespace service::webrtc
