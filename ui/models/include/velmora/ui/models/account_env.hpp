#pragma once
// What the account models (user, device groups, address books) of one window stand on: the window's scheduler and
// core binding, the account server's HTTP service, the app-wide state every window shares, and the window's
// translation, debug log, red notice and event hand-over.

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/utils/http/http_service.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::models {

class PlatformFFI;

// One per process, shared by every window's models.
struct AccountProcessState {
  utils::CoreHttpRequests coreRequests;
  // A current-user query is in flight (one per process).
  std::atomic<bool> currentUserRequestRunning{false};
};

struct AccountEnv {
  runtime::Scheduler* scheduler = nullptr;
  bridge::ParlaneImpl* core = nullptr;
  utils::HttpService* http = nullptr;
  AccountProcessState* process = nullptr;
  // The window's event registry, where the peer-tab list models of the account register (none in some tests).
  PlatformFFI* platform = nullptr;
  std::function<std::string(const std::string&)> translate = [](const std::string& key) { return key; };
  std::function<void(const std::string&)> log;
  // A red notice over the window, and a plain one.
  std::function<void(const std::string&)> showError;
  std::function<void(const std::string&)> showToast;
  // Hands an event to the window's event handlers, as if the core's stream had brought it.
  std::function<void(const nlohmann::json&)> handleEvent;

  std::string tr(const std::string& key) const { return translate ? translate(key) : key; }
  void debug(const std::string& line) const {
    if (log) log(line);
  }
};

}  // namespace velmora::ui::models
