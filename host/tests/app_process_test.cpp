// The app executable as a user starts it, under a virtual X server: the core is started before any window exists
// and the main window appears and stays. X itself (xwininfo) and the stand-in core's call log are the witnesses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

TEST(AppProcess, CoreFirstThenTheMainWindowAppearsAndTheAppKeepsRunning) {
  velmora::testing::TempDir dir;
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const std::string log = (dir.path() / "calls.jsonl").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_launch.py";
  // The app and its core write their configuration under HOME: keep it inside the test's folder.
  velmora::testing::ProcessOptions options;
  options.env["HOME"] = (dir.path() / "home").string();
  std::filesystem::create_directories(dir.path() / "home");
  const auto result = velmora::testing::run_oracle(script.string(), {velmora, log}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  EXPECT_TRUE(report["window_viewable"].get<bool>()) << result.out;
  EXPECT_TRUE(report["alive_after_window"].get<bool>()) << result.out;
  // SIGTERM is the platform's quit: the loop ends and the process exits normally rather than dying of the signal.
  EXPECT_EQ(report["exit"], 0) << result.out;
  const auto calls = report["calls"].get<std::vector<std::string>>();
  ASSERT_FALSE(calls.empty()) << result.out;
  // parlane_core_main comes before the main window's engine binds the core.
  EXPECT_EQ(calls.front(), "parlane_core_main");
  const auto bind = std::find(calls.begin(), calls.end(), "store_ui_post_cobject");
  ASSERT_NE(bind, calls.end());
  EXPECT_EQ(std::count(calls.begin(), bind, std::string("parlane_core_main")), 1);
  EXPECT_NE(std::find(bind, calls.end(), "main_init"), calls.end());
  // The app's process started its file logger (its folder is made at the start, the file at the first record), where
  // the records of its configuration store go.
  const auto log_dir = dir.path() / "home" / "Library/Logs/Velmora";
  EXPECT_TRUE(std::filesystem::is_directory(log_dir)) << log_dir;
}

}  // namespace
}  // namespace velmora::host
