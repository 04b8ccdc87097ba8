#include "service/ipc/service_hooks.hpp"

#include <atomic>
#include <mutex>

#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kAudioTarget = "libparlane::server::audio_service";

struct ClipboardSlot {
  std::mutex mutex;  // guards context
  std::unique_ptr<ClipboardFileContext> context;
};

ClipboardSlot& clipboard_slot() {
  static ClipboardSlot slot;
  return slot;
}

struct VoiceCallInput {
  std::mutex mutex;  // guards device
  std::optional<std::string> device;
};

VoiceCallInput& voice_call_input() {
  static VoiceCallInput input;
  return input;
}

std::atomic<bool>& audio_restarting() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void set_clipboard_file_context(std::unique_ptr<ClipboardFileContext> context) {
  auto& slot = clipboard_slot();
  std::lock_guard lock(slot.mutex);
  slot.context = std::move(context);
}

std::int32_t clipboard_context_send(std::uint32_t conn, std::span<const std::uint8_t> bytes) {
  auto& slot = clipboard_slot();
  std::lock_guard lock(slot.mutex);
  return slot.context ? slot.context->send(conn, bytes) : 0;
}

void set_voice_call_input(std::optional<std::string> device, bool force) {
  auto& input = voice_call_input();
  if (!force) {
    std::lock_guard lock(input.mutex);
    if (input.device) return;
  }
  {
    std::lock_guard lock(input.mutex);
    if (input.device == device) return;
  }
  {
    std::lock_guard lock(input.mutex);
    input.device = std::move(device);
  }
  restart_audio_service();
}

std::optional<std::string> get_voice_call_input_device() {
  auto& input = voice_call_input();
  std::lock_guard lock(input.mutex);
  return input.device;
}

void restart_audio_service() {
  VELMORA_LOG_INFO(kAudioTarget, "restart the audio service, freezing now...");
  auto& flag = audio_restarting();
  if (!flag.load()) {
    bool expected = false;
    flag.compare_exchange_strong(expected, true);
  }
}

bool audio_restart_requested() { return audio_restarting().load(); }

void reset_service_hooks() {
  set_clipboard_file_context(nullptr);
  {
    auto& input = voice_call_input();
    std::lock_guard lock(input.mutex);
    input.device.reset();
  }
  audio_restarting().store(false);
}

}  // namespace service::ipc
