// Entry points of the stand-in native core that the app calls before it opens any window.

#include <mutex>

#include "parlane/wire_abi.h"
#include "parlane_core/core.hpp"
#include "parlane_core/service_link.hpp"
#include "service/config/log_file.hpp"

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace parlane = velmora::platform::parlane;

PARLANE_EXPORT void parlane_core_main() {
  parlane::Core& core = parlane::Core::instance();
  {
    std::lock_guard lock(core.state_mutex);
    core.log_call("parlane_core_main", nlohmann::ordered_json::object());
  }
  // The probe child answers its agent and ends before anything else happens.
  parlane::run_hwcodec_check_if_requested();
  // The app's process logs to its own rotating file, as the service does to its: without it the records of the
  // configuration store (a write that did not reach the disk, for one) would be dropped unseen.
  (void)service::config::log::setup_logging(false, "");
  // Every core process starts from the service's records; the agent then serves its channel for good.
  parlane::pull_records_from_service();
  parlane::share_stores_with_service();
  parlane::run_agent_if_requested();
}

PARLANE_EXPORT bool handle_applicationShouldOpenUntitledFile() {
  parlane::Core& core = parlane::Core::instance();
  std::lock_guard lock(core.state_mutex);
  core.log_call("handle_applicationShouldOpenUntitledFile", nlohmann::ordered_json::object());
  return false;
}
