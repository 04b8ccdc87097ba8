// Entry points of the stand-in native core that the app calls before it opens any window.

#include <mutex>

#include "parlane/wire_abi.h"
#include "parlane_core/core.hpp"

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

PARLANE_EXPORT void parlane_core_main() {
  parlane::Core& core = parlane::Core::instance();
  std::lock_guard lock(core.state_mutex);
  core.log_call("parlane_core_main", nlohmann::ordered_json::object());
}

PARLANE_EXPORT bool handle_applicationShouldOpenUntitledFile() {
  parlane::Core& core = parlane::Core::instance();
  std::lock_guard lock(core.state_mutex);
  core.log_call("handle_applicationShouldOpenUntitledFile", nlohmann::ordered_json::object());
  return false;
}
