// The app executable with a session to the stand-in core's loopback peer, on a virtual X server of its own: the
// peer's frames on the screen and the input injected on the X server, as a user sees and makes them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app_folders.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

// A session to the stand-in core's loopback peer, opened by a second start in the running app: the frames the peer
// sends are on the screen pixel for pixel (ImageMagick's import, PIL), and the pointer moved and keys pressed on the
// X server (xdotool) reach the peer, which draws them into its next frame.
TEST(AppFrames, TheLoopbackPeersFramesShowOnTheScreenAndInputReachesIt) {
  velmora::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "instance");
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const std::string log = (dir.path() / "calls.jsonl").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_remote_frames.py";
  velmora::testing::ProcessOptions options;
  options.env = own_temporary_folders(dir.path());
  options.env["HOME"] = (dir.path() / "home").string();
  options.env["VELMORA_TEST_HOME"] = (dir.path() / "home").string();
  options.env["VELMORA_INSTANCE_DIR"] = (dir.path() / "instance").string();
  // Every step waits for the screen on its own (up to 30 s each on a busy machine).
  options.timeout = std::chrono::minutes(4);
  const auto result = velmora::testing::run_oracle(script.string(), {velmora, log}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  ASSERT_TRUE(report["session_window"].get<bool>()) << result.out;
  ASSERT_TRUE(report.contains("steps")) << result.out;
  // The picture at its original size: the peer's pixels unchanged, after the pointer moved and after each key.
  ASSERT_EQ(report["steps"].size(), 4u) << result.out;
  for (const auto& step : report["steps"]) {
    EXPECT_EQ(step["count"], 0) << step["name"] << ": " << step.dump();
  }
  // The keys' keyboard-page usages (a, F1, keypad Enter), each pressed and released.
  std::vector<std::pair<int, bool>> keys;
  for (const auto& args : report["keys"]) keys.emplace_back(args["usbHid"].get<int>(), args["downOrUp"].get<bool>());
  const std::vector<std::pair<int, bool>> pressed = {{0x04, true}, {0x04, false}, {0x3A, true},
                                                     {0x3A, false}, {0x58, true}, {0x58, false}};
  EXPECT_EQ(keys, pressed) << report["keys"].dump();
  // The app's own mode for a peer that offers it: keys by their position on the keyboard.
  EXPECT_EQ(report["keyboard_modes"], nlohmann::json::array({"map"})) << result.out;
  EXPECT_EQ(report["exit"], 0) << result.out;
}

}  // namespace
}  // namespace velmora::host
