#pragma once
// The UI side of the window's host channel. Holds the channel; each call answers once.
//
// The window appearance, the pointer bump and the app's end; the other host methods are wrapped by the screens that
// use them.

#include <memory>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::ui::utils {

class RdPlatformChannel {
 public:
  // The window's host channel on its messenger (UI end).
  explicit RdPlatformChannel(runtime::Messenger& messenger);

  std::shared_ptr<runtime::MethodChannel> channel() const { return channel_; }

  // "setWindowTheme" with {"themeName": "light" or "dark"}; false when the host did not answer success.
  runtime::Task<bool> changeSystemWindowTheme(common::SystemWindowTheme theme);
  // "bumpMouse" with {"dx", "dy"}: the host's answer, false when it gave no Boolean.
  runtime::Task<bool> bumpMouse(std::int64_t dx, std::int64_t dy);
  // "velmoraLocalNetworkCheck": the host's local-network check; true only when it answered true.
  runtime::Task<bool> velmoraLocalNetworkCheck();
  // "velmoraLocalNetworkCancel": ends a check that may be running.
  runtime::Task<void> velmoraLocalNetworkCancel();
  // "terminate": the app ends (no answer is waited for).
  void terminate();

 private:
  std::shared_ptr<runtime::MethodChannel> channel_;
};

}  // namespace velmora::ui::utils
