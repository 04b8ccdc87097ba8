#pragma once
// Finding the stand-in core's test exports in a process that loaded the core, for the tests, benchmarks and tools
// that drive the core the way a window does. The exports are looked up by name, never linked: the program runs
// against the core the host (or the program itself) loaded, and the real core has none of them.

#include <filesystem>
#include <string>
#include <vector>

#include "velmora/platform/parlane/test_backdoor.h"
#include "velmora/base/result.hpp"

// Every export of velmora/platform/parlane/test_backdoor.h, in its order: X(name) for each.
#define PARLANE_TEST_BACKDOOR_EXPORTS(X) \
  X(parlane_test_reset)                  \
  X(parlane_test_free)                   \
  X(parlane_test_flush)                  \
  X(parlane_test_hold_posts)             \
  X(parlane_test_call_log)               \
  X(parlane_test_clear_call_log)         \
  X(parlane_test_counters)               \
  X(parlane_test_script)                 \
  X(parlane_test_clear_scripts)          \
  X(parlane_test_push_global_event)      \
  X(parlane_test_global_streams)         \
  X(parlane_test_end_global_stream)      \
  X(parlane_test_push_session_event)     \
  X(parlane_test_script_remote_listing)  \
  X(parlane_test_drop_transfers_after)   \
  X(parlane_test_drop_session_after)     \
  X(parlane_test_lose_connection)        \
  X(parlane_test_push_cursor)            \
  X(parlane_test_push_texture)           \
  X(parlane_test_session_state)          \
  X(parlane_test_add_cm_client)          \
  X(parlane_test_cm)                     \
  X(parlane_test_cm_sent_chats)          \
  X(parlane_test_set_common)             \
  X(parlane_test_push_session_raw)       \
  X(parlane_test_push_frame)             \
  X(parlane_test_repeat_frame)           \
  X(parlane_test_write_texture_frame)    \
  X(parlane_test_wait_frame_released)    \
  X(parlane_test_frames_released)        \
  X(parlane_test_set_buildin_option)     \
  X(parlane_test_fix_option)             \
  X(parlane_test_set_app_name)          \
  X(parlane_test_set_online_peers)        \
  X(parlane_test_set_lan_peers)           \
  X(parlane_test_script_remote_side)     \
  X(parlane_test_product)                \
  X(parlane_test_product_state)          \
  X(parlane_test_velmora_peer)

namespace velmora::platform::parlane {

// The backdoor's functions as the process has them; a member is null where the loaded core lacks that export.
struct TestBackdoor {
#define PARLANE_TEST_BACKDOOR_MEMBER(name) decltype(&::name) name = nullptr;
  PARLANE_TEST_BACKDOOR_EXPORTS(PARLANE_TEST_BACKDOOR_MEMBER)
#undef PARLANE_TEST_BACKDOOR_MEMBER

  // The names of the exports that were not found, in the order above; empty for the stand-in core.
  std::vector<std::string> missing;
};

// Looks every export up in the process's global symbols, where a core loaded with RTLD_GLOBAL put them.
TestBackdoor find_test_backdoor();

// The file name of the core library in the build's program folder.
inline constexpr const char* kCoreFileName = "liblibparlane.so";

// Loads the core from `dir` into the process's global symbols, as the app host does before any window exists, so
// that the bridge and find_test_backdoor() find it; the loader's message when it cannot.
velmora::Result<void*, std::string> load_core_from(const std::filesystem::path& dir);

// The same for a program of the build's bench/ folder: the core from VELMORA_BIN_DIR when it is set, else from the
// program folder beside bench/.
velmora::Result<void*, std::string> load_core_for_bench();

}  // namespace velmora::platform::parlane
