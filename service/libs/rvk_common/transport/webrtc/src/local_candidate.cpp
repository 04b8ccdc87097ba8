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

}  // namespace service::webrtc
