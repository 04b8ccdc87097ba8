/*
 * Sends the host, over a method channel, the command and voice state of this session. sync turns
 * the grab flag, the session's model and two local options into one message and remembers a
 * signature of it, so repeated calls with the same state send nothing. The reply decides whether
 * that signature stands.
 */
#include "velmora/ui/models/command_route.hpp"

#include <algorithm>
#include <cctype>

#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

// Whitespace is dropped and letters are lowered, so "Mac OS" becomes "macos". The unsigned char
// parameters keep isspace and tolower defined for bytes above 127.
std::string platform_key(std::string platform) {
  std::erase_if(platform, [](unsigned char c) { return std::isspace(c) != 0; });
  std::transform(platform.begin(), platform.end(), platform.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return platform;
}

}  // namespace

CommandRoute::CommandRoute(SessionContext& context, FFI& ffi) : context_(context), ffi_(ffi) {
  if (context_.messenger != nullptr) {
    host_ = std::make_unique<runtime::MethodChannel>(*context_.messenger, runtime::MessengerEnd::kUi,
                                                     std::string(consts::kHostChannelName));
  }
}

CommandRoute::~CommandRoute() { *alive_ = false; }

void CommandRoute::sync(bool grab) {
  if (host_ == nullptr || !context_.isProduct()) return;
  const FfiModel& model = ffi_.ffiModel();
  const bool enabled = grab && model.keyboard() && !model.viewOnly && ffi_.connType() != ConnType::viewCamera;
  bool voice_enabled = false;
  std::string voice;
  if (bridge::ParlaneImpl* core = context_.core()) {
    const std::string key = platform_key(model.pi.platform);
    // An unset option reads as an empty string, so voice is on unless the option is exactly "N".
    voice_enabled = (key == "macos" || key == "windows" || key == "linux") &&
                    core->mainGetLocalOption("velmora-local-voice-priority").value_or("") != "N";
    voice = core->mainGetLocalOption("velmora-local-voice-shortcut").value_or("");
  }
  const std::string signature =
      std::string(enabled ? "true" : "false") + ":" + (voice_enabled ? "true" : "false") + ":" + voice;
  if (signature == last_signature_) return;
  // Stored before the reply arrives, so that calls made meanwhile with the same state do not send
  // it twice.
  last_signature_ = signature;
  runtime::Value arguments = runtime::Value::map({{"owner", runtime::Value(ffi_.sessionId().text())},
                                                  {"enabled", runtime::Value(enabled)},
                                                  {"voiceEnabled", runtime::Value(voice_enabled)},
                                                  {"voice", runtime::Value(voice)}});
  // The weak pointer expires together with alive_, which keeps a late reply from touching a
  // destroyed route.
  const std::weak_ptr<bool> alive = alive_;
  host_->invoke_method("velmoraRemoteCommandRoute", std::move(arguments), [this, alive, signature](runtime::Reply reply) {
    if (alive.expired()) return;
    const bool* taken = reply.is_success() ? reply.value().as_bool() : nullptr;
    // No timed retry: the next sync sends again.
    if ((taken == nullptr || !*taken) && last_signature_ == signature) last_signature_.clear();
  });
}

}  // namespace velmora::ui::models
