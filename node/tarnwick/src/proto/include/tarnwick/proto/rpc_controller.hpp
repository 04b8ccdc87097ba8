#pragma once
// The per-call controller handed to every typed method of a service and to json_call.
//
// A controller is a handle: copies share one state (the raw request and response bytes), so what one holder stores
// the others see. The protocol layer only carries it; the route synchronisation stores the raw request bytes in it
// so that the RPC client sends those instead of the encoded request. The accessors take the controller's lock and
// may be called from any thread.
//
// The RPC framework reads and sets the per-call values beside the shared state: the call's time-out in milliseconds
// (5000 by default), its trace id (0), and on a served request the tunnel information of the server's end.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common.pb.h"

namespace tarnwick::proto {

class BaseController {
 public:
  BaseController() : state_(std::make_shared<State>()) {}

  // Stores the bytes to send in place of the encoded request (nullopt clears them), releasing those held before.
  void set_raw_input(std::optional<std::string> bytes) {
    std::shared_ptr<const std::string> stored;
    if (bytes) stored = std::make_shared<const std::string>(std::move(*bytes));
    std::lock_guard lock(state_->mutex);
    state_->raw_input = std::move(stored);
  }

  // The same with bytes already shared: the controller keeps a reference, no copy (null clears them).
  void set_raw_input(std::shared_ptr<const std::string> bytes) {
    std::lock_guard lock(state_->mutex);
    state_->raw_input = std::move(bytes);
  }

  // A shared copy of the stored raw request bytes, or null when none are stored.
  std::shared_ptr<const std::string> get_raw_input() const {
    std::lock_guard lock(state_->mutex);
    return state_->raw_input;
  }

  // Stores the encoded response of a finished call, releasing what was held before.
  void set_raw_output(std::string bytes) {
    auto stored = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(state_->mutex);
    state_->raw_output = std::move(stored);
  }
  // Whether another copy of this controller shares its state, so that raw output stored now can be read: a
  // controller that is the only holder of its state is gone with the call, and nobody could read it.
  bool shares_state() const { return state_.use_count() > 1; }
  std::shared_ptr<const std::string> get_raw_output() const {
    std::lock_guard lock(state_->mutex);
    return state_->raw_output;
  }

  std::int32_t timeout_ms = 5000;
  std::int32_t trace_id = 0;
  // On a served request: the tunnel it came through, shared by every request of that tunnel (read-only).
  std::shared_ptr<const ::common::TunnelInfo> tunnel_info;
  // On a served request: the sending peer named by the packet header (which the server checked against the
  // request); the route synchronisation takes it as the authenticated sender.
  std::optional<std::uint32_t> from_peer_id;

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<const std::string> raw_input;
    std::shared_ptr<const std::string> raw_output;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::proto
