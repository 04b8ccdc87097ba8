#pragma once
// The conversation menu a chat page offers to hosts that show pages under a title bar (the desktop windows do not
// show it): the title with the unread badge, and one row per conversation of the chat model; choosing a row makes
// its conversation the current one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/cm_client.hpp"

namespace velmora::ui::models {

struct ConversationMenuRow {
  int32_t connId = 0;
  // The row's arrow: the session's own chat points out, a client's points in.
  bool outgoing = false;
  // The display name, three blanks and the peer id.
  std::string label;
  // A connected client has the conversation's connection id (the green dot).
  bool online = false;
  // That client's unread count (0 without one).
  int unread = 0;
  friend bool operator==(const ConversationMenuRow&, const ConversationMenuRow&) = default;
};

struct ConversationMenu {
  // The translated "Chat".
  std::string title;
  // The badge of the title and of the menu button: the rows' unread counts together.
  int unread = 0;
  std::vector<ConversationMenuRow> rows;
};

// The menu of `chat`'s conversations; `clients` are the connected clients (their names, their disconnected marks
// and unread counts). A conversation without a client shows its peer id as its name.
ConversationMenu conversation_menu(const ChatModel& chat, const std::vector<Client>& clients,
                                   const std::function<std::string(const std::string&)>& translate);

// Choosing a row: its conversation becomes the current one.
void choose_conversation(ChatModel& chat, const ConversationMenuRow& row);

}  // namespace velmora::ui::models
