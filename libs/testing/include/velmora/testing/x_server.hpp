#pragma once
// A virtual X server of the process's own (Debian's Xvfb): started once, before any Qt application, with DISPLAY
// and the "xcb" platform set for everything that follows (Qt, xdotool, XTest clients), and ended by its pid when
// the process ends. A machine without Xvfb fails with that reason. For tests and benchmarks that need a real X
// server. -noreset: by default the server resets each time its last client leaves and turns away a client
// connecting meanwhile; a test's short-lived clients (xdotool, xprop) come and go beside the one under test.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::testing {

class XServer {
 public:
  XServer() {
    const std::filesystem::path number_file = dir_ / "display";
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                 "-noreset"},
        std::map<std::string, std::string>{}, number_file.string(), (dir_ / "stderr").string());
    std::string number;
    for (int attempt = 0; attempt < 400 && number.find('\n') == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (std::filesystem::exists(number_file)) number = read_file(number_file);
      if (!server_->running()) break;
    }
    if (number.find('\n') == std::string::npos) {
      throw TestSetupError("Xvfb did not start: " + read_file(dir_ / "stderr"));
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  const std::string& display() const { return display_; }

 private:
  TempDir dir_{"velmora-xvfb"};
  std::unique_ptr<BackgroundProcess> server_;
  std::string display_;
};

// The process's one X server.
inline XServer& x_server() {
  static XServer server;
  return server;
}

}  // namespace velmora::testing
