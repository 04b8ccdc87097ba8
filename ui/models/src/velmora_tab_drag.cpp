#include "velmora/ui/models/velmora_tab_drag.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ui::models {

VelmoraTabDrag::VelmoraTabDrag(runtime::Messenger& messenger)
    : channel_(messenger, runtime::MessengerEnd::kUi, kChannelName) {}

runtime::Task<void> VelmoraTabDrag::registerWindow(std::int64_t windowId) {
  runtime::Value arguments = runtime::Value::map({{"windowId", windowId}, {"height", kTabHeight}});
  runtime::Task<runtime::Reply> calling = channel_.invoke_method("register", std::move(arguments));
  (void)co_await calling;
}

runtime::Task<void> VelmoraTabDrag::unregisterWindow() {
  runtime::Task<runtime::Reply> calling = channel_.invoke_method("unregister");
  (void)co_await calling;
}

void VelmoraTabDrag::unregisterNow() { channel_.invoke_method("unregister", runtime::Value(), nullptr); }

runtime::Task<std::optional<std::int64_t>> VelmoraTabDrag::start(std::string label) {
  runtime::Value arguments = runtime::Value::map({{"label", std::move(label)}});
  runtime::Task<runtime::Reply> calling = channel_.invoke_method("start", std::move(arguments));
  const runtime::Reply reply = co_await calling;
  if (!reply.is_success()) co_return std::nullopt;
  const std::int64_t* id = reply.value().as_int();
  if (id == nullptr) co_return std::nullopt;
  co_return *id;
}

std::string velmoraTabTransferRequest(const std::string& peerId, const std::string& sessionId, std::int64_t windowId) {
  nlohmann::ordered_json request;
  request["id"] = peerId;
  request["session_id"] = sessionId;
  request["tab_window_id"] = windowId;
  return request.dump();
}

}  // namespace velmora::ui::models
