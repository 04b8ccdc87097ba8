// The app's windows as a user meets them, under a virtual X server with Debian's openbox as the window manager:
// sessions of every kind opened by later starts of the app (links and connect forms reach the running app), a
// closed window hidden and reused, placement kept across a restart and a place off every screen pulled back, full
// screen on a second X screen, and the app's end when its last window closes. X (wmctrl, xdotool, xwininfo, xprop)
// is the witness; the oracle reports what it saw.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "app_folders.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(AppWindowsOnX11, SessionWindowsOpenCloseComeBackAndTheAppEndsWithItsLastWindow) {
  for (const char* tool : {"Xvfb", "openbox", "wmctrl", "xdotool", "xwininfo", "xprop"}) {
    ASSERT_TRUE(on_path(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
  }
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_windows.py";
  const velmora::testing::TempDir dir;
  velmora::testing::ProcessOptions options;
  options.env = own_temporary_folders(dir.path());
  options.timeout = std::chrono::milliseconds(400'000);
  const auto result = velmora::testing::run_oracle(script.string(), {velmora}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json r = nlohmann::json::parse(result.out);
  EXPECT_TRUE(r["main_shown"].get<bool>()) << result.out;
  // The frame (title bar included) lies on the screen.
  EXPECT_GE(r["main_frame"]["left"].get<int>(), 0) << result.out;
  EXPECT_GE(r["main_frame"]["top"].get<int>(), 0) << result.out;
  {
    // With no saved position the first main window opens centred on the 1600 x 1000 screen (it landed at 1,20),
    // give or take the title bar and borders the window manager adds.
    const nlohmann::json& f = r["main_frame"];
    EXPECT_NEAR(f["left"].get<int>() + f["width"].get<int>() / 2, 800, 30) << result.out;
    EXPECT_NEAR(f["top"].get<int>() + f["height"].get<int>() / 2, 500, 40) << result.out;
  }
  for (const auto& [flag, kind] : r["kinds"].items()) {
    EXPECT_EQ(kind["handed"], 0) << flag;
    EXPECT_TRUE(kind["shown"].get<bool>()) << flag;
  }
  EXPECT_EQ(r["remote_windows"], 1) << "a second remote session is a tab of the same window";
  EXPECT_TRUE(r.value("strip_double_click_maximised", false)) << result.out;
  EXPECT_TRUE(r.value("strip_double_click_restored", false)) << result.out;
  EXPECT_TRUE(r["closed_hidden"].get<bool>());
  EXPECT_TRUE(r["process_alive_after_close"].get<bool>());
  EXPECT_TRUE(r["hidden_reused"].get<bool>());
  EXPECT_EQ(r["windows_after_reuse"], 6) << "no new window for the reused one";
  EXPECT_EQ(r["first_exit"], 0);
  EXPECT_EQ(r["saved_main"], r["moved_frame"]) << "the record written after the move: " << result.out;
  EXPECT_EQ(r["restored_frame"], r["moved_frame"]) << result.out;
  // Centred on the 1600 x 1000 screen instead of at 5000, 200.
  EXPECT_NEAR(r["offscreen_frame"]["left"].get<int>(), 300, 30) << result.out;
  EXPECT_NEAR(r["offscreen_frame"]["top"].get<int>(), 150, 40) << result.out;
  EXPECT_TRUE(r["damaged_record_window_shown"].get<bool>());
  EXPECT_TRUE(r["alive_with_a_sub_window"].get<bool>());
  EXPECT_EQ(r["ended_exit"], 0) << "the app ends once no window is shown";
  EXPECT_EQ(r["fullscreen_frame"], (nlohmann::json{{"left", 0}, {"top", 0}, {"width", 1280}, {"height", 800}}));
  EXPECT_TRUE(r["fullscreen_closed_hidden"].get<bool>());
  EXPECT_TRUE(r["fullscreen_left"].get<bool>());
  EXPECT_EQ(r["multi_window_refused"], 2);
  EXPECT_TRUE(r["started_with_link_window"].get<bool>()) << result.out;
  EXPECT_TRUE(r["started_with_link_main_hidden"].get<bool>()) << result.out;
  EXPECT_TRUE(r["started_with_web_address_main_shown"].get<bool>()) << result.out;
  EXPECT_EQ(r["started_with_web_address_windows"], nlohmann::json::array({"Velmora"})) << result.out;
  EXPECT_TRUE(r["started_with_empty_link_main_shown"].get<bool>()) << result.out;
  // The installer's window: closed it hides, the process stays, a second start shows it again.
  EXPECT_TRUE(r["install_shown"].get<bool>()) << result.out;
  EXPECT_TRUE(r.value("install_closed_hidden", false)) << result.out;
  EXPECT_TRUE(r.value("install_alive_after_close", false)) << result.out;
  EXPECT_EQ(r.value("install_handed", -1), 0) << result.out;
  EXPECT_TRUE(r.value("install_shown_again", false)) << result.out;
}

// Each role of the command line opens its own window, as X shows it on a 1600 x 1000 screen: the installer (its flag
// anywhere in the list) 800 x 600 with its frame centred; the connection manager (its flag first only) 300 x 490 in
// the top-right corner and always on top, or nothing shown while the main option "hide-cm" keeps it hidden; a
// "--cm" after another argument starts the main window. Each start still runs and ends with status 0 on SIGTERM.
TEST(AppWindowsOnX11, EachRoleOfTheCommandLineOpensItsWindow) {
  for (const char* tool : {"Xvfb", "openbox", "wmctrl", "xwininfo", "xprop"}) {
    ASSERT_TRUE(on_path(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
  }
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_roles.py";
  const velmora::testing::TempDir dir;
  velmora::testing::ProcessOptions options;
  options.env = own_temporary_folders(dir.path());
  options.timeout = std::chrono::milliseconds(300'000);
  const auto result = velmora::testing::run_oracle(script.string(), {velmora}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  enum class Shown { kInstaller, kManager, kNothing, kMain };
  const std::map<std::string, Shown> expected = {
      {"install", Shown::kInstaller},          {"install later in the list", Shown::kInstaller},
      {"manager", Shown::kManager},            {"manager kept hidden", Shown::kNothing},
      {"manager flag not first", Shown::kMain},
  };
  ASSERT_EQ(report.size(), expected.size()) << result.out;
  constexpr int kTitleBar = 40;  // at most, above the window's content
  for (const nlohmann::json& start : report) {
    const std::string name = start["name"];
    SCOPED_TRACE(name + ": " + start.dump());
    EXPECT_TRUE(start["running"].get<bool>());
    EXPECT_EQ(start["exit"], 0);
    const nlohmann::json& windows = start["windows"];
    const Shown shown = expected.at(name);
    if (shown == Shown::kNothing) {
      EXPECT_TRUE(windows.empty());
      continue;
    }
    ASSERT_EQ(windows.size(), 1u);
    const nlohmann::json& w = windows[0];
    const int left = w["left"], top = w["top"], width = w["width"], height = w["height"];
    switch (shown) {
      case Shown::kInstaller:
        EXPECT_EQ(width, 800);
        EXPECT_EQ(height, 600);
        EXPECT_NEAR(left + width / 2, 800, 10);
        EXPECT_GE(top, 200);
        EXPECT_LE(top, 200 + kTitleBar);
        EXPECT_FALSE(w["above"].get<bool>());
        break;
      case Shown::kManager:
        EXPECT_EQ(width, 300);
        // The product's card fits the window's height to what it needs (a waiting request needs less than the
        // manager's 490), within the screen.
        EXPECT_GE(height, 200);
        EXPECT_LE(height, 490);
        EXPECT_NEAR(left + width, 1600, 10);
        EXPECT_LE(top, kTitleBar);
        EXPECT_TRUE(w["above"].get<bool>());
        break;
      case Shown::kMain:
        EXPECT_FALSE(width == 300 && height == 490) << "not the manager's window";
        EXPECT_FALSE(w["above"].get<bool>());
        break;
      case Shown::kNothing:
        break;
    }
  }
}

}  // namespace
}  // namespace velmora::host
