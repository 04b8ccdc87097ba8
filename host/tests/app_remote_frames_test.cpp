// The app executable with a session to the stand-in core's loopback peer, on a virtual X server of its own: the
// peer's frames on the screen and the input injected on the X server, as a user sees and makes them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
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

// The app's folders (home, instance, temporary ones) inside `dir`, and the options that point it at them.
velmora::testing::ProcessOptions app_in(const velmora::testing::TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "instance");
  velmora::testing::ProcessOptions options;
  options.env = own_temporary_folders(dir.path());
  options.env["HOME"] = (dir.path() / "home").string();
  options.env["VELMORA_TEST_HOME"] = (dir.path() / "home").string();
  options.env["VELMORA_INSTANCE_DIR"] = (dir.path() / "instance").string();
  return options;
}

// A session to the stand-in core's loopback peer, opened by a second start in the running app: the frames the peer
// sends are on the screen pixel for pixel (ImageMagick's import, PIL), and the pointer moved and keys pressed on the
// X server (xdotool) reach the peer, which draws them into its next frame.
TEST(AppFrames, TheLoopbackPeersFramesShowOnTheScreenAndInputReachesIt) {
  velmora::testing::TempDir dir;
  velmora::testing::ProcessOptions options = app_in(dir);
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const std::string log = (dir.path() / "calls.jsonl").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_remote_frames.py";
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

// The same session outside the product, for a Windows peer of version 1.4.5 that offers no map mode: keyboard modes
// and relative mouse mode chosen from the toolbar's keyboard menu (found as a screen reader finds it, clicked and
// stepped through by xdotool). With the first input source the core reads the keyboard itself and the view passes
// no key on, whichever mode is chosen; the second source makes the app set legacy mode (the first of map and legacy
// this peer offers) and keys reach the peer's picture. Relative mouse mode takes XTEST's relative motion to the peer
// as deltas while the X pointer stays where it was, a click puts the pointer at the view's centre, and Super+G
// leaves the mode with the G kept local.
TEST(AppFrames, KeyboardModesAndRelativeMouseModeChosenFromTheToolbarReachThePeer) {
  velmora::testing::TempDir dir;
  velmora::testing::ProcessOptions options = app_in(dir);
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const std::string log = (dir.path() / "calls.jsonl").string();
  const auto oracles = velmora::testing::source_dir() / "host/tests/oracles";
  options.timeout = std::chrono::minutes(4);
  const auto result = velmora::testing::run_oracle(
      (oracles / "with_atspi.py").string(),
      {"--screen", "1600x1000x24", "/usr/bin/python3", (oracles / "app_keyboard_modes.py").string(), velmora, log}, {},
      options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  ASSERT_TRUE(report["session_window"].get<bool>()) << result.out;
  ASSERT_FALSE(report.contains("error")) << report["error"].get<std::string>();
  ASSERT_TRUE(report["origin"].is_array()) << "the picture was not found on the screen: " << result.out;
  for (const char* step : {"legacy", "translate", "source2", "relative"}) {
    ASSERT_TRUE(report.contains(step) && report[step].is_object()) << step << ": " << result.out;
  }
  EXPECT_EQ(report["legacy"]["set"], nlohmann::json::array({"legacy"})) << result.out;
  EXPECT_EQ(report["translate"]["set"], nlohmann::json::array({"translate"})) << result.out;
  EXPECT_EQ(report["source2"]["set"], nlohmann::json::array({"legacy"})) << result.out;
  // Only the keys typed with the second source reached the core (c, keypad 1; xdotool's Num Lock around the
  // keypad key left out), and the picture showed each.
  std::vector<std::pair<int, bool>> keys;
  for (const auto& args : report["keys"]) {
    if (args["usbHid"] != 0x53) keys.emplace_back(args["usbHid"].get<int>(), args["downOrUp"].get<bool>());
  }
  const std::vector<std::pair<int, bool>> typed = {{0x06, true}, {0x06, false}, {0x59, true}, {0x59, false}};
  EXPECT_EQ(keys, typed) << report["keys"].dump();
  ASSERT_EQ(report["source2"]["steps"].size(), 2u) << result.out;
  for (const auto& step : report["source2"]["steps"]) EXPECT_EQ(step["count"], 0) << step.dump();

  const nlohmann::json& relative = report["relative"];
  ASSERT_TRUE(relative["enabled"].get<bool>()) << relative.dump();
  EXPECT_EQ(relative["relative_total"], nlohmann::json::array({20, 350})) << relative.dump();
  EXPECT_EQ(relative["location_before"], relative["location_after"]) << "the X pointer stays put while captured";
  EXPECT_EQ(relative["picture"]["count"], 0) << relative["picture"].dump();
  // A click while captured reached the peer and first put the pointer at the centre of the view, which lies below
  // the window's tab strip: across the middle of the window, in its lower half.
  EXPECT_TRUE(relative["clicked"].get<bool>()) << relative.dump();
  ASSERT_TRUE(relative["placed_at"].is_array()) << "the core was never asked to place the pointer: " << relative.dump();
  const int placed_x = relative["placed_at"][0].get<int>(), placed_y = relative["placed_at"][1].get<int>();
  EXPECT_EQ(relative["location_clicked"], nlohmann::json::array({"x:" + std::to_string(placed_x),
                                                                 "y:" + std::to_string(placed_y)}));
  const auto& window = relative["session_geometry"];
  const int left = window[0].get<int>(), top = window[1].get<int>(), width = window[2].get<int>(),
            height = window[3].get<int>();
  EXPECT_LE(std::abs(placed_x - (left + width / 2)), 2) << relative.dump();
  EXPECT_GE(placed_y, top + height / 2) << relative.dump();
  EXPECT_LT(placed_y, top + height) << relative.dump();
  EXPECT_TRUE(relative["disabled"].get<bool>()) << relative.dump();
  std::vector<std::pair<int, bool>> exit_keys;
  for (const auto& args : relative["exit_keys"]) exit_keys.emplace_back(args["usbHid"].get<int>(), args["downOrUp"].get<bool>());
  const std::vector<std::pair<int, bool>> super_only = {{0xE3, true}, {0xE3, false}};
  EXPECT_EQ(exit_keys, super_only) << "the G of Super+G stays here";
  EXPECT_EQ(report["exit"], 0) << result.out;
}

// A session tab dragged from one remote-desktop window onto another's tab strip, as a user drags it: the app runs
// under openbox with new connections in windows of their own, xdotool presses on the second window's tab and moves
// the X pointer onto the first window's strip, and the window system's own drag (XDND) carries the tab. The drag
// is seen to begin (the XDND selection's owner) and to reach the strip (its highlight on the screen) before the
// button is released. The tab joins the first window with its session still running in the core (no close, the
// same session started again by the new page), the emptied window goes, and the pointer over the first window's
// picture reaches the moved session.
TEST(AppFrames, ATabDraggedOntoAnotherWindowsStripMovesThereWithItsSession) {
  velmora::testing::TempDir dir;
  velmora::testing::ProcessOptions options = app_in(dir);
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const std::string log = (dir.path() / "calls.jsonl").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_tab_drag.py";
  options.timeout = std::chrono::minutes(4);
  const auto result = velmora::testing::run_oracle(script.string(), {velmora, log}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  ASSERT_FALSE(report.contains("error")) << result.out;
  ASSERT_TRUE(report["drag_started"].get<bool>()) << result.out;
  ASSERT_TRUE(report["highlighted"].get<bool>()) << "the drag never reached the other strip: " << result.out;
  EXPECT_TRUE(report["source_hidden"].get<bool>()) << result.out;
  EXPECT_TRUE(report["target_shown"].get<bool>()) << result.out;
  EXPECT_EQ(report["target_title"], "222 - Remote Desktop - Velmora") << "the moved tab is shown in its new window";
  EXPECT_TRUE(report["target_picture_after"].get<bool>()) << result.out;
  EXPECT_TRUE(report["moved_session_takes_input"].get<bool>()) << result.out;
  // The core saw the moved session added once, started again by its new page and never closed.
  std::string moved;
  int added = 0, started = 0, closed = 0;
  for (const auto& call : report["calls"]) {
    if (call["id"] == "222" && call["fn"] == "session_add_sync") {
      moved = call["session"].get<std::string>();
      ++added;
    }
  }
  for (const auto& call : report["calls"]) {
    if (call["session"] != moved) continue;
    if (call["fn"] == "session_start") ++started;
    if (call["fn"] == "session_close") ++closed;
  }
  EXPECT_EQ(added, 1) << result.out;
  EXPECT_EQ(started, 2) << result.out;
  EXPECT_EQ(closed, 0) << result.out;
  EXPECT_EQ(report["exit"], 0) << result.out;
}

}  // namespace
}  // namespace velmora::host
