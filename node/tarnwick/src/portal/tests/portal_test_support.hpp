#pragma once
// Helpers shared by the portal's tests: how they run coroutines, pick instances and wait for them.
#include <unistd.h>

#include <string>

#include "api_instance.svc.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::portal::testing {

// Runs a test's coroutine and stops the io_context once it is done.
inline const velmora::testing::RunOptions kStop{.after_done = velmora::testing::AfterDone::Stop};

// The selector of the instance named `name`.
inline ::api::instance::InstanceIdentifier by_name(const std::string& name) {
  ::api::instance::InstanceIdentifier id;
  id.mutable_instance_selector()->set_name(name);
  return id;
}

// Waits up to five seconds for instance `id` of `manager` to offer its API service; false when it never does.
inline bool wait_for_api(const instance_manager::NetworkInstanceManager& manager, const common::Uuid& id) {
  for (int i = 0; i < 500; ++i) {
    if (auto instance = manager.instance_map_get(id); instance && instance->get_api_service()) return true;
    ::usleep(10'000);
  }
  return false;
}

}  // namespace tarnwick::portal::testing
