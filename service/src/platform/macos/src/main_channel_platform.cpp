#include "service/platform_macos/main_channel_platform.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/config/util.hpp"
#include "service/ipc/payloads.hpp"
#include "service/macos/exports.hpp"
#include "service/platform_macos/permission_probes.hpp"
#include "service/platform_macos/virtual_display_keeper.hpp"
#include "service/privacy_mode/privacy_mode.hpp"
#include "service/scrap/hwcodec.hpp"
#include "service/server/input_service.hpp"

namespace service::platform_macos {

namespace {

class MacosMainChannelPlatform final : public ipc::MainChannelPlatform {
 public:
  void start(velmora::async::Clock& clock) override {
    if (started_.exchange(true)) return;
    if (!config::is_installed() || !VelmoraVirtualDisplayAvailable()) return;
    std::thread([&clock] {
      ::pthread_setname_np(::pthread_self(), "vd-keeper");
      boost::asio::io_context io(1);
      boost::asio::co_spawn(io, virtual_display_keeper(clock), boost::asio::detached);
      io.run();
    }).detach();
  }
  std::string permission_status_json() override { return platform_macos::permission_status_json(); }
  boost::asio::awaitable<bool> capture_check(velmora::async::Clock& clock) override {
    return platform_macos::capture_check(clock);
  }
  std::string virtual_display_state_json() override { return platform_macos::virtual_display_state_json(); }
  boost::asio::awaitable<std::optional<std::string>> stop_all_virtual_displays(velmora::async::Clock& clock) override {
    return platform_macos::stop_all_virtual_displays(clock);
  }
  void start_hwcodec_check() override { scrap::start_hwcodec_check(); }
  void set_hwcodec_config(std::string_view json) override { scrap::set_hwcodec_config(json); }
  std::optional<std::string> hwcodec_config_json() override {
    auto config = scrap::get_hwcodec_config_if_set();
    if (!config) return std::nullopt;
    return scrap::hwcodec_config_json(*config);
  }
  void switch_privacy_mode_impl(std::string_view key) override { privacy_mode::switch_privacy_mode_impl(key); }
  void release_held_keys_at_exit() override { server::fix_key_down_timeout_at_exit(); }
  void turn_off_privacy_mode() override {
    (void)privacy_mode::turn_off_privacy_mode_for(0, ipc::PrivacyModeState::OffByPeer);
  }

 private:
  std::atomic<bool> started_{false};
};

}  // namespace

ipc::MainChannelPlatform& main_channel_platform() {
  static MacosMainChannelPlatform* platform = new MacosMainChannelPlatform();
  return *platform;
}

}  // namespace service::platform_macos
