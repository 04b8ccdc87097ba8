#pragma once
// Runs the system's command-line tools (codesign, spctl, hdiutil) for the updater. Blocking; any thread.

#include <string>
#include <vector>

#include "velmora/host/updater/update_release.hpp"
#include "velmora/base/result.hpp"

namespace velmora::host {

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `executable` (an absolute path) with `arguments`, standard error discarded, and returns what it wrote to
  // standard output. A non-zero exit is UpdateFailure::kInstaller; a tool that cannot be started is a system
  // error.
  virtual Result<std::string, UpdateError> run(const std::string& executable,
                                               const std::vector<std::string>& arguments) = 0;
};

}  // namespace velmora::host
