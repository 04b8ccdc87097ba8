#include "velmora/ui/utils/platform_channel.hpp"

#include "velmora/ui/consts/consts.hpp"

namespace velmora::ui::utils {

RdPlatformChannel::RdPlatformChannel(runtime::Messenger& messenger)
    : channel_(std::make_shared<runtime::MethodChannel>(messenger, runtime::MessengerEnd::kUi,
                                                        std::string(consts::kHostChannelName))) {}

namespace {
// Built outside the coroutine: g++ 12 cannot keep the initializer list's array in a coroutine frame.
runtime::Value theme_argument(common::SystemWindowTheme theme) {
  return runtime::Value::map({{"themeName", theme == common::SystemWindowTheme::dark ? "dark" : "light"}});
}
}  // namespace

runtime::Task<bool> RdPlatformChannel::changeSystemWindowTheme(common::SystemWindowTheme theme) {
  const runtime::Reply reply = co_await channel_->invoke_method("setWindowTheme", theme_argument(theme));
  co_return reply.is_success();
}

namespace {
runtime::Value bump_argument(std::int64_t dx, std::int64_t dy) {
  return runtime::Value::map({{"dx", runtime::Value(dx)}, {"dy", runtime::Value(dy)}});
}
}  // namespace

runtime::Task<bool> RdPlatformChannel::bumpMouse(std::int64_t dx, std::int64_t dy) {
  const runtime::Reply reply = co_await channel_->invoke_method("bumpMouse", bump_argument(dx, dy));
  const bool* moved = reply.is_success() ? reply.value().as_bool() : nullptr;
  co_return moved != nullptr && *moved;
}

runtime::Task<bool> RdPlatformChannel::velmoraLocalNetworkCheck() {
  const runtime::Reply reply = co_await channel_->invoke_method("velmoraLocalNetworkCheck", runtime::Value());
  const bool* passed = reply.is_success() ? reply.value().as_bool() : nullptr;
  co_return passed != nullptr && *passed;
}

runtime::Task<void> RdPlatformChannel::velmoraLocalNetworkCancel() {
  (void)co_await channel_->invoke_method("velmoraLocalNetworkCancel", runtime::Value());
}

void RdPlatformChannel::terminate() { channel_->invoke_method("terminate", runtime::Value(), {}); }

}  // namespace velmora::ui::utils
