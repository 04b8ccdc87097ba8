#pragma once
// The two hooks through which request handling reaches the clipboard-file transfer and the audio service of a
// session process. Neither runs in the service: nothing there registers a clipboard-file context and nothing reads
// the audio restart request.
//
// Threads: any; each piece of state below has its own lock or is atomic.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace service::ipc {

class ClipboardFileContext {
 public:
  virtual ~ClipboardFileContext() = default;
  virtual std::int32_t send(std::uint32_t conn, std::span<const std::uint8_t> bytes) = 0;
};

// Installs (or, with null, removes) the process's clipboard-file context.
void set_clipboard_file_context(std::unique_ptr<ClipboardFileContext> context);
// The registered context's answer, 0 when none is registered. The slot's lock is held for the whole call.
std::int32_t clipboard_context_send(std::uint32_t conn, std::span<const std::uint8_t> bytes);

// Records the voice-call input device; when it changed, logs the audio restart and requests it. Without `force`
// a device already recorded is kept.
void set_voice_call_input(std::optional<std::string> device, bool force);
std::optional<std::string> get_voice_call_input_device();

// Logs "restart the audio service, freezing now..." and raises the restart request.
void restart_audio_service();
bool audio_restart_requested();

// Back to the start state (tests).
void reset_service_hooks();

}  // namespace service::ipc
