#include "velmora_ui/utils/platform_channel.hpp"

#include "velmora_ui/consts.hpp"

namespace velmora::ui {

RdPlatformChannel::RdPlatformChannel(Messenger& messenger)
    : channel_(std::make_shared<MethodChannel>(messenger, MessengerEnd::kUi, std::string(kHostChannelName))) {}

namespace {
// Built outside the coroutine: g++ 12 cannot keep the initializer list's array in a coroutine frame.
Value theme_argument(SystemWindowTheme theme) {
  return Value::map({{"themeName", theme == SystemWindowTheme::dark ? "dark" : "light"}});
}
}  // namespace

Task<bool> RdPlatformChannel::changeSystemWindowTheme(SystemWindowTheme theme) {
  const Reply reply = co_await channel_->invoke_method("setWindowTheme", theme_argument(theme));
  co_return reply.is_success();
}

}  // namespace velmora::ui
