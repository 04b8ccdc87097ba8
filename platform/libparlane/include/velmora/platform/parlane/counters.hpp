#pragma once
// Counters the test backdoor reports, so tests can check who freed what.

#include <atomic>
#include <cstdint>

namespace velmora::platform::parlane {

struct Counters {
  std::atomic<int64_t> live_arg_buffers{0};    // allocated by new_*_0 and not yet taken by a call
  std::atomic<int64_t> live_sync_returns{0};   // returned by a synchronous function and not yet freed
  std::atomic<int64_t> bad_sync_frees{0};      // free_WireSyncReturn of a pointer that is not a live sync return
  std::atomic<int64_t> external_releases{0};   // external buffers released by their receiver
  std::atomic<int64_t> failed_posts{0};        // posts the UI's post function refused (unknown or closed port)
  std::atomic<int64_t> posts{0};               // messages posted successfully
  std::atomic<int64_t> copied_bytes{0};        // bytes written by file transfers

  void reset() {
    bad_sync_frees = 0;
    external_releases = 0;
    failed_posts = 0;
    posts = 0;
    copied_bytes = 0;
  }
};

Counters& counters();

}  // namespace velmora::platform::parlane
