#include "velmora/ui/models/cm_client.hpp"

#include <cstdint>

namespace velmora::ui::models {

std::string to_text(ClientType type) {
  switch (type) {
    case ClientType::file: return "ClientType.file";
    case ClientType::camera: return "ClientType.camera";
    case ClientType::terminal: return "ClientType.terminal";
    case ClientType::portForward: return "ClientType.portForward";
    case ClientType::remote: return "ClientType.remote";
  }
  return "ClientType.remote";
}

namespace {

// The record's keys in their order, each with its field.
struct FlagKey {
  const char* key;
  bool Client::*field;
  bool optional;
};
struct TextKey {
  const char* key;
  std::string Client::*field;
  bool optional;
};

const FlagKey kFlags[] = {
    {"authorized", &Client::authorized, false},     {"is_file_transfer", &Client::isFileTransfer, false},
    {"is_view_camera", &Client::isViewCamera, false}, {"is_terminal", &Client::isTerminal, true},
    {"keyboard", &Client::keyboard, false},         {"clipboard", &Client::clipboard, false},
    {"audio", &Client::audio, false},               {"file", &Client::file, false},
    {"restart", &Client::restart, false},           {"recording", &Client::recording, false},
    {"block_input", &Client::blockInput, false},    {"privacy_mode", &Client::privacyMode, true},
    {"disconnected", &Client::disconnected, false}, {"from_switch", &Client::fromSwitch, false},
    {"in_voice_call", &Client::inVoiceCall, false}, {"incoming_voice_call", &Client::incomingVoiceCall, false},
};
const TextKey kTexts[] = {
    {"port_forward", &Client::portForward, false},
    {"name", &Client::name, false},
    {"avatar", &Client::avatar, true},
    {"peer_id", &Client::peerId, false},
};

}  // namespace

velmora::Result<Client, std::string> Client::fromJson(const Json& object) {
  if (!object.is_object()) return velmora::err(std::string("a client record is not a JSON object"));
  Client client;
  auto id = object.find("id");
  if (id == object.end() || !id->is_number_integer()) return velmora::err(std::string("\"id\" is not an integer"));
  // Every core call names a client by a 32-bit id: a cut-down id would act on another connection.
  const bool fits = id->is_number_unsigned() ? id->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                             : id->get<int64_t>() >= INT32_MIN && id->get<int64_t>() <= INT32_MAX;
  if (!fits) return velmora::err("\"id\" " + id->dump() + " does not fit a connection id");
  client.id = id->get<int64_t>();
  for (const FlagKey& flag : kFlags) {
    auto value = object.find(flag.key);
    if ((value == object.end() || value->is_null()) && flag.optional) continue;
    if (value == object.end() || !value->is_boolean()) return velmora::err(std::string("\"") + flag.key + "\" is not true or false");
    client.*flag.field = value->get<bool>();
  }
  for (const TextKey& text : kTexts) {
    auto value = object.find(text.key);
    if ((value == object.end() || value->is_null()) && text.optional) continue;
    if (value == object.end() || !value->is_string()) return velmora::err(std::string("\"") + text.key + "\" is not a text");
    client.*text.field = value->get<std::string>();
  }
  return client;
}

velmora::Result<Client, std::string> Client::fromJsonText(const std::string& text) {
  Json object = Json::parse(text, nullptr, false);
  if (object.is_discarded()) return velmora::err(std::string("not JSON"));
  return fromJson(object);
}

Json Client::toJson() const {
  return Json{{"id", id},
              {"authorized", authorized},
              {"is_file_transfer", isFileTransfer},
              {"is_view_camera", isViewCamera},
              {"is_terminal", isTerminal},
              {"port_forward", portForward},
              {"name", name},
              {"avatar", avatar},
              {"peer_id", peerId},
              {"keyboard", keyboard},
              {"clipboard", clipboard},
              {"audio", audio},
              {"file", file},
              {"restart", restart},
              {"recording", recording},
              {"block_input", blockInput},
              {"privacy_mode", privacyMode},
              {"disconnected", disconnected},
              {"from_switch", fromSwitch},
              {"in_voice_call", inVoiceCall},
              {"incoming_voice_call", incomingVoiceCall}};
}

ClientType Client::type() const {
  if (isFileTransfer) return ClientType::file;
  if (isViewCamera) return ClientType::camera;
  if (isTerminal) return ClientType::terminal;
  if (!portForward.empty()) return ClientType::portForward;
  return ClientType::remote;
}

}  // namespace velmora::ui::models
