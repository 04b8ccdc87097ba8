#include "striped_counts.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tarnwick::acl::detail {

namespace {

struct StripeNumbers {
  std::mutex mutex;
  std::vector<std::size_t> free;  // handed back by threads that ended
  std::size_t next = 0;
};

// Never destroyed: threads may end after the program's statics are gone.
StripeNumbers& numbers() {
  static auto* n = new StripeNumbers;
  return *n;
}

// A thread's number while it lives. The lock orders the last count of a thread that ended before the first count
// of the thread that takes its number next.
struct HeldNumber {
  std::size_t n;
  HeldNumber() {
    auto& all = numbers();
    std::lock_guard lock(all.mutex);
    if (all.free.empty()) {
      n = all.next++;
    } else {
      // The smallest: low numbers own their stripes.
      auto smallest = std::min_element(all.free.begin(), all.free.end());
      n = *smallest;
      all.free.erase(smallest);
    }
  }
  ~HeldNumber() {
    auto& all = numbers();
    std::lock_guard lock(all.mutex);
    all.free.push_back(n);
  }
};

}  // namespace

std::size_t take_thread_stripe() {
  thread_local const HeldNumber held;
  return held.n;
}

}  // namespace tarnwick::acl::detail
