#pragma once
// One window's UI instance: everything that is global to a window lives here, so that windows share nothing in
// memory (each window of the process has its own instance, as each has its own UI engine).
//
// It holds the window's scheduler and messenger (owned by the engine that created it), the window's object
// registry, the tasks the window owns (cancelled when the window goes), and one slot per type for the window's
// globals (`global<T>()`), created at first use and destroyed with the instance, the newest first.

#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::runtime {

class UiInstance {
 public:
  UiInstance(Scheduler& scheduler, Messenger& messenger) : scheduler_(scheduler), messenger_(messenger) {}
  UiInstance(const UiInstance&) = delete;
  UiInstance& operator=(const UiInstance&) = delete;
  ~UiInstance() {
    // Tasks first (they may use the globals), then the registry, then the globals, newest first.
    tasks_.cancel_all();
    registry_.clear();
    while (!globals_order_.empty()) {
      globals_.erase(globals_order_.back());
      globals_order_.pop_back();
    }
  }

  Scheduler& scheduler() const { return scheduler_; }
  Messenger& messenger() const { return messenger_; }
  ObjectRegistry& registry() { return registry_; }
  TaskSet& tasks() { return tasks_; }

  // The window's one T, made at first use: from this instance when T takes one, else default-made.
  template <class T>
  T& global() {
    if constexpr (std::is_constructible_v<T, UiInstance&>) {
      return make_global<T>(*this);
    } else {
      return make_global<T>();
    }
  }

  // The window's one T, made from `args` when it does not exist yet (otherwise `args` are unused).
  template <class T, class... Args>
  T& make_global(Args&&... args) {
    auto it = globals_.find(typeid(T));
    if (it != globals_.end()) return *static_cast<T*>(it->second.get());
    auto made = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *made;
    globals_.emplace(typeid(T), Holder(made.release(), [](void* p) { delete static_cast<T*>(p); }));
    globals_order_.push_back(typeid(T));
    return ref;
  }

  template <class T>
  bool has_global() const {
    return globals_.count(typeid(T)) != 0;
  }

  // Starts a task that this window owns: it is cancelled if the window goes away first.
  void spawn(Task<void> task) { tasks_.add(std::move(task)); }

 private:
  using Holder = std::unique_ptr<void, void (*)(void*)>;

  Scheduler& scheduler_;
  Messenger& messenger_;
  ObjectRegistry registry_;
  TaskSet tasks_;
  std::map<std::type_index, Holder> globals_;
  std::vector<std::type_index> globals_order_;
};

}  // namespace velmora::ui::runtime
