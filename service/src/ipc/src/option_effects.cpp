#include "service/ipc/option_effects.hpp"

#include "service/common/tls_cache.hpp"
#include "service/config/config.hpp"
#include "service/ipc/service_hooks.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kMediatorTarget = "libparlane::rendezvous_mediator";

std::string option(std::string_view key) { return config::Config::get_option(key); }

}  // namespace

OptionRestartCheck OptionRestartCheck::capture() {
  OptionRestartCheck check;
  check.stop_service = option("stop-service");
  check.rendezvous_servers = config::Config::get_rendezvous_servers();
  check.audio_input = option("audio-input");
  check.voice_call_input = option("voice-call-input");
  check.websocket = option("allow-websocket");
  check.udp_off = option("disable-udp");
  check.insecure_tls_fallback = option("allow-insecure-tls-fallback");
  check.api_server = option("api-server");
  return check;
}

void restart_rendezvous_mediator() { VELMORA_LOG_INFO(kMediatorTarget, "server restart"); }

void apply(const OptionRestartCheck& check) {
  if (option("allow-insecure-tls-fallback") != check.insecure_tls_fallback) {
    common::reset_tls_cache();
    restart_rendezvous_mediator();
  } else if (option("stop-service") != check.stop_service ||
             config::Config::get_rendezvous_servers() != check.rendezvous_servers ||
             option("allow-websocket") != check.websocket || option("disable-udp") != check.udp_off ||
             option("api-server") != check.api_server) {
    restart_rendezvous_mediator();
  }
  if (option("audio-input") != check.audio_input) restart_audio_service();
  if (option("voice-call-input") != check.voice_call_input) set_voice_call_input(option("voice-call-input"), true);
}

}  // namespace service::ipc
