#pragma once
// The window's custom-cursor plug-in as the cursor model reaches it: cursors registered by name with their PNG and
// hot spot, shown by name and deleted, on the method channel "ui_custom_cursor". Nothing waits for the plug-in's
// answers; a registration it answers without a name is logged. Without a messenger every call does nothing.

#include <string>

#include "velmora/ui/models/cursor_data.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::ui::models {

inline constexpr const char* kCustomCursorChannel = "ui_custom_cursor";

class CursorManager {
 public:
  CursorManager(runtime::Messenger* messenger, CursorLog log) : messenger_(messenger), log_(std::move(log)) {}

  // "createCustomCursor" with {"name", "buffer" (the PNG bytes), "width", "height", "hotX", "hotY"} at the
  // record's raster size.
  void registerCursor(const std::string& name, const CursorData& record);
  void deleteCursor(const std::string& name);
  void setSystemCursor(const std::string& name);

 private:
  void send(std::string method, runtime::Value arguments, bool expectsName);

  runtime::Messenger* messenger_;
  CursorLog log_;
};

}  // namespace velmora::ui::models
