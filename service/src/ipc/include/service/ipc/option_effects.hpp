#pragma once
// The side effects of a bulk option write (the "Options" request with a map, or configuration synchronisation with
// both records): the options that running parts depend on are captured before the write and compared after it.
//
// Threads: runs on the IPC server's thread inside the request; other threads may change options in between, and
// the comparison sees what is stored when it runs.

#include <optional>
#include <string>
#include <vector>

namespace service::ipc {

struct OptionRestartCheck {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string websocket;
  std::string udp_off;
  std::string insecure_tls_fallback;
  std::string api_server;

  // Reads the eight values, in this order.
  static OptionRestartCheck capture();
};

// Compares the check with the stored values and acts on what changed: the TLS caches are emptied when the TLS
// fallback option changed, "server restart" is logged at most once, the audio service restarts for a new audio
// input, and the voice-call input device follows its option.
void apply(const OptionRestartCheck& check);

// The capture of one bulk write whose effects run when it is dropped, also when the request is abandoned before
// its answer was sent.
class PendingOptionEffects {
 public:
  PendingOptionEffects() : check_(OptionRestartCheck::capture()) {}
  PendingOptionEffects(const PendingOptionEffects&) = delete;
  PendingOptionEffects& operator=(const PendingOptionEffects&) = delete;
  ~PendingOptionEffects() {
    if (check_) apply(*check_);
  }
  void run_now() {
    if (check_) apply(*check_);
    check_.reset();
  }

 private:
  std::optional<OptionRestartCheck> check_;
};

// The service runs no rendezvous mediator: the line "server restart" is the whole effect.
void restart_rendezvous_mediator();

}  // namespace service::ipc
