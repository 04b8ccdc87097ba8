/*
 * Keeps a process-wide list of callback and user pointer pairs and calls them on the main queue
 * when a display change is announced. Adding and removing edit the list at once under one mutex. A
 * notification is only queued, and its task reads the list when it runs, so a callback added in
 * between is called too.
 */
#include "reconfiguration.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "service/display_system/backdoor.hpp"
#include "service/display_system/dispatch.hpp"

namespace service::display_system::detail {

namespace {

struct Registered {
  std::mutex mutex;  // guards callbacks
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
};

Registered& registered() {
  static Registered* instance = new Registered();
  return *instance;
}

}  // namespace

void add_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
  std::lock_guard lock(registered().mutex);
  registered().callbacks.emplace_back(callback, user);
}

void remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
  std::lock_guard lock(registered().mutex);
  auto& callbacks = registered().callbacks;
  // Erases every equal pair: one removal undoes two registrations of the same callback and user.
  callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), std::make_pair(callback, user)), callbacks.end());
}

void notify_reconfiguration(DisplayId display, std::uint32_t flags) {
  main_queue().async([display, flags] {
    std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
    {
      // Copies under the lock and calls without it, so a callback may add or remove callbacks
      // without a deadlock. One removed after the copy is still called this time.
      std::lock_guard lock(registered().mutex);
      callbacks = registered().callbacks;
    }
    for (const auto& [callback, user] : callbacks) callback(display, flags, user);
  });
}

}  // namespace service::display_system::detail

namespace service::display_system::backdoor {

void notify_reconfiguration(DisplayId display, std::uint32_t flags) { detail::notify_reconfiguration(display, flags); }

void drain_main_queue() {
  main_queue().sync([] {});
}

}  // namespace service::display_system::backdoor
