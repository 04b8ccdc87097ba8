#pragma once
// The host tests' X server (the process's own Xvfb, libs/testing) and their xdotool.

#include <string>
#include <vector>

#include "velmora/testing/process.hpp"
#include "velmora/testing/x_server.hpp"

namespace velmora::host::test_x11 {

using XServer = testing::XServer;
using testing::x_server;

// Derive a fixture from it before WithQtApp: the server must exist before the application.
struct WithXServer {
  WithXServer() { x_server(); }
};

// Runs xdotool with `arguments` and waits for it.
inline testing::ProcessResult xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  return testing::run_process(arguments);
}

}  // namespace velmora::host::test_x11
