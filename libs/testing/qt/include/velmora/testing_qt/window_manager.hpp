#pragma once
// Debian's openbox on the test's X display (DISPLAY), for tests that need frames, focus and placement as a user's
// desktop gives them.
//
// On a busy machine openbox now and then exits at its start (also while the one of the test before it still holds
// the display), and it answers `wmctrl -m` before it manages new windows: a window mapped in that gap is never
// framed. So the manager counts as started only once a probe window of our own has been framed; a start that
// fails either way is tried once more.

#include <filesystem>
#include <memory>
#include <string>

#include "velmora/testing/process.hpp"

namespace velmora::testing_qt {

struct StartedWindowManager {
  std::unique_ptr<testing::BackgroundProcess> process;  // null when it did not come up
  std::string failure;                                  // why, with the end of its log; empty when started
};

// Starts openbox with its output in `log` and returns once it frames windows (at most about 40 s).
StartedWindowManager start_openbox(const std::filesystem::path& log);

}  // namespace velmora::testing_qt
