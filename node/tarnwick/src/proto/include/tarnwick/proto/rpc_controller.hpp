#pragma once
// The per-call controller handed to every typed method of a service and to json_call.
//
// A controller is a handle: copies share one state, so what one holder stores the others see. The protocol layer
// only carries it; the route synchronisation stores the raw request bytes in it so that the RPC client sends those
// instead of the encoded request. Both accessors take the controller's lock and may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // A shared copy of the stored raw request bytes, or null when none are stored.
  std::shared_ptr<const std::string> get_raw_input() const {
    std::lock_guard lock(state_->mutex);
    return state_->raw_input;
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<const std::string> raw_input;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::proto
