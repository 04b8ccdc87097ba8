#pragma once
// What the product's settings screens read of the readiness checklist: whether it unlocked changes of the security
// settings for this process, whether it is busy, its unlock, and its notifications. Every member may be empty
// (outside the product: nothing is unlocked, nothing notifies).

#include <functional>

#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::desktop::pages {

struct VelmoraUnlockSource {
  std::function<bool()> unlocked;
  std::function<bool()> busy;
  std::function<void()> unlock;
  std::function<runtime::Subscription(std::function<void()>)> listen;
};

}  // namespace velmora::ui::desktop::pages
