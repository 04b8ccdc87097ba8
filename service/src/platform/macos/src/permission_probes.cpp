#include "service/platform_macos/permission_probes.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/config/util.hpp"
#include "service/display_system/displays.hpp"
#include "service/display_system/permissions.hpp"
#include "service/display_system/window_list.hpp"
#include "service/macos/exports.hpp"
#include "service/scrap/display_capturer.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/select.hpp"

namespace service::platform_macos {

namespace ds = service::display_system;

bool screen_recording_allowed(bool prompt) {
  if (CanUseNewApiForScreenCaptureCheck()) return IsCanScreenRecording(prompt);
  auto& windows = ds::window_list();
  const std::int64_t own_pid = ::getpid();
  for (const auto& window : windows.on_screen_windows()) {
    if (!window.name || window.owner_pid == own_pid) continue;
    auto executable = windows.running_application_executable(window.owner_pid);
    if (!executable) continue;
    const std::string last = std::filesystem::path(*executable).filename().string();
    if (last.empty() || last == "Dock") continue;
    return true;
  }
  // Creating a capture of the main display, and releasing it at once, makes the system ask for the permission.
  if (prompt) (void)scrap::DisplayCapturer::create(ds::displays().main_display());
  return false;
}

bool accessibility_trusted(bool prompt) { return ds::permissions().accessibility_trusted(prompt); }

std::string permission_status_json() {
  const nlohmann::json status = {
      {"accessibility", accessibility_trusted(false)},
      {"input", InputMonitoringAuthStatus(false)},
      {"installed", config::is_installed()},
      {"microphone", VelmoraAudioAuthorized()},
      {"pid", ::getpid()},
      {"screen", screen_recording_allowed(false)},
  };
  return status.dump();
}

bool main_display_capture_probe() {
  if (!screen_recording_allowed(false)) return false;
  auto capturer = scrap::DisplayCapturer::create(ds::displays().main_display());
  if (!capturer) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(450);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    auto frame = (*capturer)->frame();
    if (frame) return true;
    if (frame.error().kind != scrap::CaptureErrorKind::WouldBlock) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

boost::asio::awaitable<bool> capture_check(velmora::async::Clock& clock, CaptureProbe probe) {
  auto [sender, receiver] = velmora::async::oneshot<bool>();
  std::thread([sender = std::move(sender), probe = std::move(probe)]() mutable {
    bool captured = false;
    try {
      captured = probe();
    } catch (...) {
      captured = false;  // a failed probe counts as false
    }
    (void)sender.send(captured);
  }).detach();
  auto answer = co_await velmora::async::timeout(clock, std::chrono::milliseconds(750), receiver.recv());
  co_return answer && *answer && **answer;
}

}  // namespace service::platform_macos
