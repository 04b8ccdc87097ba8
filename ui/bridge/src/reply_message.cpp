#include "velmora/ui/bridge/reply_message.hpp"

#include <optional>
#include <string>

namespace velmora::ui::bridge {

ReplyMessage read_reply_message(const WireValue& message) {
  ReplyMessage reply;
  const WireValue::List* list = message.as_list();
  const std::optional<int64_t> action = list != nullptr && !list->empty() ? (*list)[0].as_int() : std::nullopt;
  auto unsupported = [&] {
    reply.action = ReplyMessage::Action::kUnsupported;
    const std::string shown = action ? std::to_string(*action) : std::string("null");
    reply.error = CoreCallError{kUnsupportedMessage, "Unsupported message, action=" + shown + " raw=" + message.debug_string(),
                                message};
    return reply;
  };
  if (!action) return unsupported();
  switch (*action) {
    case 0:
      reply.action = ReplyMessage::Action::kSuccess;
      if (list->size() > 1) reply.payload = (*list)[1];
      return reply;
    case 1: {
      reply.action = ReplyMessage::Action::kFailure;
      auto text_at = [&](std::size_t i) {
        if (i >= list->size()) return std::string();
        const std::string* text = (*list)[i].as_string();
        return text != nullptr ? *text : (*list)[i].debug_string();
      };
      reply.error = CoreCallError{text_at(1), text_at(2), list->size() > 3 ? (*list)[3] : WireValue()};
      return reply;
    }
    case 2:
      reply.action = ReplyMessage::Action::kEnd;
      return reply;
    default:
      return unsupported();
  }
}

ReplyMessage read_reply_message(WireValue&& message) {
  WireValue::List* list = message.as_list();
  if (list != nullptr && list->size() > 1 && (*list)[0].as_int() == std::optional<int64_t>(0)) {
    ReplyMessage reply;
    reply.action = ReplyMessage::Action::kSuccess;
    reply.payload = std::move((*list)[1]);
    return reply;
  }
  return read_reply_message(static_cast<const WireValue&>(message));
}

}  // namespace velmora::ui::bridge
