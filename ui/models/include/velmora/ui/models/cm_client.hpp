#pragma once
// Client: one incoming connection as the controlled side's user interface knows it, read from the core's JSON
// record (the elements of cm_get_clients_state and the "client" text of "add_connection" and
// "update_voice_call_state"), and written back in the same 21 keys.

#include <cstdint>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

enum class ClientType { file, camera, terminal, portForward, remote };
// "ClientType." followed by the member's name.
std::string to_text(ClientType type);

struct Client {
  int64_t id = 0;
  bool authorized = false;
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isTerminal = false;
  std::string portForward;
  std::string name;
  std::string avatar;
  std::string peerId;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool restart = false;
  bool recording = false;
  bool blockInput = false;
  bool privacyMode = false;
  bool disconnected = false;
  bool fromSwitch = false;
  bool inVoiceCall = false;
  bool incomingVoiceCall = false;
  // Not part of the record: the chat and file-log models count what the user has not seen yet.
  int unreadChatMessageCount = 0;

  // "is_terminal", "avatar" and "privacy_mode" may be missing or null; every other key must be there with its type.
  static velmora::Result<Client, std::string> fromJson(const Json& object);
  // Also decodes the JSON text first.
  static velmora::Result<Client, std::string> fromJsonText(const std::string& text);
  Json toJson() const;
  ClientType type() const;
};

}  // namespace velmora::ui::models
