#pragma once
// The reply messages of the call protocol, as asynchronous calls and streams read them:
//   [0, payload]                  success of a call, or one stream item
//   [1, code, message, details]   failure (code and message texts, details any value)
//   [2]                           end of a stream

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/bridge/wire_value.hpp"

namespace velmora::ui::bridge {

// What a reply message says.
struct ReplyMessage {
  enum class Action { kSuccess, kFailure, kEnd, kUnsupported };
  Action action = Action::kUnsupported;
  WireValue payload;     // kSuccess
  CoreCallError error;   // kFailure (the core's) and kUnsupported (ours)
};
// Reads [0, payload], [1, code, message, details] and [2]; anything else is "Unsupported message".
ReplyMessage read_reply_message(const WireValue& message);
// The same, moving the payload out of the message instead of copying it.
ReplyMessage read_reply_message(WireValue&& message);

}  // namespace velmora::ui::bridge
