// Entry points of a native core that only records how it was called.

#include <atomic>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> core_main_calls{0};
std::atomic<int> reopen_calls{0};
void (*core_main_hook)() = nullptr;
}  // namespace

EXPORT void parlane_core_main() {
  ++core_main_calls;
  if (core_main_hook) core_main_hook();
}

EXPORT bool handle_applicationShouldOpenUntitledFile() {
  ++reopen_calls;
  return true;
}

EXPORT int test_core_main_calls() { return core_main_calls; }
EXPORT int test_core_reopen_calls() { return reopen_calls; }
EXPORT void test_core_set_main_hook(void (*hook)()) { core_main_hook = hook; }
