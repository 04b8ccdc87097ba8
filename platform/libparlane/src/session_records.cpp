#include "parlane_core/session_records.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

// The text under `key` of a JSON object; none when there is no text there.
const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<json> read_input_message(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  return message;
}

std::string read_request_id(std::string_view text) {
  const json request = json::parse(text, nullptr, false);
  const std::string* id = text_member(request, "request_id");
  return id != nullptr ? *id : std::string();
}

std::optional<std::map<std::string, std::string>> read_peer_info(std::string_view event_text) {
  const json event = json::parse(event_text, nullptr, false);
  // A name of another kind is no peer information either (json::value would throw on it).
  const std::string* name = text_member(event, "name");
  if (name == nullptr || *name != "peer_info") return std::nullopt;
  std::map<std::string, std::string> info;
  for (const char* key : {"username", "hostname", "platform"}) {
    if (const std::string* value = text_member(event, key)) info[key] = *value;
  }
  return info;
}

}  // namespace velmora::platform::parlane
