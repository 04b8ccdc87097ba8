// The settings page driven as a user drives it, under a virtual X server of its own: the clicks come from the X
// server (xdotool) and what was stored is read back from the configuration files with Python's tomllib.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using nlohmann::json;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(SettingsPageOnX11, AClickedOptionRowIsStoredAsTheFileSaysAndTakenOutAgain) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    ASSERT_TRUE(on_path(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
  }
  const velmora::testing::TempDir work;
  velmora::testing::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(120'000);
  const auto result = velmora::testing::run_oracle(
      (velmora::testing::source_dir() / "ui/desktop/pages/tests/oracles/settings_flows.py").string(),
      {(velmora::testing::bin_dir() / "velmora-settings-driver").string(), work.path().string()}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json r = json::parse(result.out);
  ASSERT_FALSE(r.contains("failure")) << result.out;
  ASSERT_TRUE(r["shown"].get<bool>()) << result.out;
  // An unset enable- key reads as on and is in no file.
  EXPECT_TRUE(r["checked_at_start"].get<bool>());
  EXPECT_EQ(r["stored_at_start"], json::object());
  // The click on the row's text turns it off: "N" in exactly one file, the main options.
  EXPECT_FALSE(r["checked_after_first"].get<bool>()) << result.out;
  ASSERT_EQ(r["stored_after_first"].size(), 1u) << result.out;
  EXPECT_EQ(r["stored_after_first"].begin().value(), "N") << result.out;
  EXPECT_EQ(r["core_after_first"], "N");
  // Again: on, and the key is taken out of the file (on is the default, not written).
  EXPECT_TRUE(r["checked_after_second"].get<bool>()) << result.out;
  EXPECT_EQ(r["stored_after_second"], json::object()) << result.out;
  EXPECT_EQ(r["core_after_second"], "");
}

}  // namespace
