#include "velmora/ui/models/chat_conversation_menu.hpp"

namespace velmora::ui::models {

ConversationMenu conversation_menu(const ChatModel& chat, const std::vector<Client>& clients,
                                   const std::function<std::string(const std::string&)>& translate) {
  ConversationMenu menu;
  menu.title = translate ? translate("Chat") : std::string("Chat");
  for (const ChatConversation& conversation : chat.conversations()) {
    ConversationMenuRow row;
    row.connId = conversation.connId;
    row.outgoing = conversation.outgoing;
    const Client* client = nullptr;
    for (const Client& candidate : clients) {
      if (candidate.id == conversation.connId) {
        client = &candidate;
        break;
      }
    }
    const std::string& peer = conversation.peerId.empty() && client != nullptr ? client->peerId : conversation.peerId;
    const std::string& name = client != nullptr && !client->name.empty() ? client->name : peer;
    row.label = name + "   " + peer;
    row.online = client != nullptr && !client->disconnected;
    row.unread = client != nullptr ? client->unreadChatMessageCount : 0;
    menu.unread += row.unread;
    menu.rows.push_back(std::move(row));
  }
  return menu;
}

void choose_conversation(ChatModel& chat, const ConversationMenuRow& row) { chat.changeCurrentId(row.connId); }

}  // namespace velmora::ui::models
