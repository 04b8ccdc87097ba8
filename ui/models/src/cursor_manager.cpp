/*
 * Sends requests to create, delete and set custom cursors over one messenger channel, with the
 * caller's name as the link between them. Replies are looked at for logging and change no state;
 * without a messenger the requests are dropped.
 */
#include "velmora/ui/models/cursor_manager.hpp"

namespace velmora::ui::models {

void CursorManager::send(std::string method, runtime::Value arguments, bool expectsName) {
  if (messenger_ == nullptr) return;
  // The reply handler holds copies of the log and the method name instead of this, so it does not
  // depend on the manager's lifetime. The name is copied before method is moved into the message.
  CursorLog log = log_;
  const std::string what = method;
  messenger_->send(runtime::MessengerEnd::kUi, kCustomCursorChannel, runtime::MethodCall{std::move(method), std::move(arguments)},
                   [log, what, expectsName](runtime::Reply reply) {
                     if (!log) return;
                     if (!reply.is_success()) {
                       log("Custom cursor " + what + " failed");
                     } else if (expectsName) {
                       const std::string* name = reply.value().as_string();
                       if (name == nullptr || name->empty()) log("Custom cursor " + what + " answered no name");
                     }
                   });
}

void CursorManager::registerCursor(const std::string& name, const CursorData& record) {
  runtime::Value::Map arguments;
  arguments["name"] = runtime::Value(name);
  // A record without a PNG sends an empty buffer. The size and hot spot below are those of the
  // scaled raster, so they match the PNG's pixels.
  const std::vector<uint8_t>& png = record.data ? *record.data : std::vector<uint8_t>();
  arguments["buffer"] = runtime::Value(std::string(png.begin(), png.end()));
  arguments["width"] = runtime::Value(static_cast<int64_t>(record.rasterWidth));
  arguments["height"] = runtime::Value(static_cast<int64_t>(record.rasterHeight));
  arguments["hotX"] = runtime::Value(record.hotx);
  arguments["hotY"] = runtime::Value(record.hoty);
  send("createCustomCursor", runtime::Value(std::move(arguments)), true);
}

void CursorManager::deleteCursor(const std::string& name) {
  runtime::Value::Map arguments;
  arguments["name"] = runtime::Value(name);
  send("deleteCustomCursor", runtime::Value(std::move(arguments)), false);
}

void CursorManager::setSystemCursor(const std::string& name) {
  runtime::Value::Map arguments;
  arguments["name"] = runtime::Value(name);
  send("setCustomCursor", runtime::Value(std::move(arguments)), false);
}

}  // namespace velmora::ui::models
