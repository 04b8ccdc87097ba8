// The settings page driven as a user drives it, under a virtual X server of its own: the clicks and the typing come
// from the X server (xdotool) and what was stored is read back from the configuration files with Python's tomllib.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using nlohmann::json;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One flow of settings_flows.py against the driver; its report.
json run_flow(const std::string& flow, const std::vector<std::string>& driver_args = {}) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    EXPECT_TRUE(on_path(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
  }
  const velmora::testing::TempDir work;
  velmora::testing::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(120'000);
  std::vector<std::string> args = {(velmora::testing::bin_dir() / "velmora-settings-driver").string(),
                                   work.path().string(), flow};
  args.insert(args.end(), driver_args.begin(), driver_args.end());
  const auto result = velmora::testing::run_oracle(
      (velmora::testing::source_dir() / "ui/desktop/pages/tests/oracles/settings_flows.py").string(), args, {},
      options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  json report = json::parse(result.out, nullptr, false);
  EXPECT_TRUE(report.is_object()) << result.out;
  if (!report.is_object()) return json::object({{"failure", result.out}});
  EXPECT_FALSE(report.contains("failure")) << result.out;
  return report;
}

// The Display tab: a view-style choice lands in the defaults file; "View Mode" twice stores "Y", then off: the key
// taken out for a plain client, "N" for a custom one.
TEST(SettingsPageOnX11, DisplayChoicesAndDefaultsLandInTheDefaultsFileForAPlainAndACustomClient) {
  for (bool custom : {false, true}) {
    const json r = run_flow("display", custom ? std::vector<std::string>{"--custom"} : std::vector<std::string>{});
    SCOPED_TRACE(custom ? "custom client" : "plain client");
    EXPECT_EQ(r.value("view_style", json()), "adaptive") << r.dump();
    EXPECT_EQ(r.value("adaptive_checked", json()), true) << r.dump();
    EXPECT_EQ(r.value("view_only_at_start", json("?")), json()) << r.dump();
    EXPECT_EQ(r.value("view_only_after_first", json()), "Y") << r.dump();
    EXPECT_EQ(r.value("view_only_after_second", json("?")), custom ? json("N") : json()) << r.dump();
    EXPECT_EQ(r.value("core_view_only", json()), custom ? "N" : "") << r.dump();
  }
}

// An installed app with an unlock PIN: the Safety tab is locked (a click on a row stores nothing); the PIN typed into
// the unlock dialog opens it, and the row then stores. The PIN is kept protected ("00" form), in no file in clear,
// and PyNaCl opens it to the typed PIN.
TEST(SettingsPageOnX11, SafetyOpensWithTheTypedPinAndThenStoresItsRows) {
  const json r = run_flow("safety");
  EXPECT_EQ(r.value("unlock_shown", false), true) << r.dump();
  EXPECT_EQ(r.value("row_enabled_while_locked", true), false) << r.dump();
  const json while_locked = r.value("stored_while_locked", json::object());
  for (auto it = while_locked.begin(); it != while_locked.end(); ++it) {
    const std::string file = it.key();
    const json& options = it.value();
    EXPECT_FALSE(options.contains("enable-keyboard")) << file << ": a locked row stored " << r.dump();
  }
  EXPECT_EQ(r.value("dialog_opened", false), true) << r.dump();
  EXPECT_EQ(r.value("field_focused", false), true) << r.dump();
  EXPECT_EQ(r.value("dialog_closed", false), true) << r.dump();
  EXPECT_EQ(r.value("unlocked", false), true) << r.dump();
  const json stored = r.value("stored_after_unlock", json::object());
  ASSERT_EQ(stored.size(), 1u) << r.dump();
  EXPECT_EQ(stored.begin().value(), "N") << r.dump();
  EXPECT_EQ(r.value("pin_in_clear", json::array({"?"})), json::array()) << r.dump();
  bool kept = false;
  const json pin_fields = r.value("pin_field", json::object());
  for (auto it = pin_fields.begin(); it != pin_fields.end(); ++it) {
    const std::string file = it.key();
    const json& fields = it.value();
    if (!fields.contains("unlock_pin")) continue;
    kept = true;
    EXPECT_TRUE(fields["unlock_pin"].get<std::string>().starts_with("00")) << file << ": " << r.dump();
  }
  EXPECT_TRUE(kept) << "no file keeps the PIN: " << r.dump();
  EXPECT_EQ(r.value("pin_opened", json()), json::array({"2468"})) << "PyNaCl opens the kept PIN " << r.dump();
}

// The Network tab's proxy dialog filled in by typing: the record holds the typed address and user, and the password
// only in its protected form, which PyNaCl opens to the typed password.
TEST(SettingsPageOnX11, TheTypedProxyIsStoredWithItsPasswordProtected) {
  const json r = run_flow("proxy");
  EXPECT_EQ(r.value("dialog_opened", false), true) << r.dump();
  EXPECT_EQ(r.value("field_focused", false), true) << r.dump();
  EXPECT_EQ(r.value("dialog_closed", false), true) << r.dump();
  json socks;
  const json files = r.value("files", json::object());
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it.value().contains("socks")) socks = it.value()["socks"];
  }
  ASSERT_TRUE(socks.is_object()) << r.dump();
  EXPECT_EQ(socks.value("proxy", ""), "127.0.0.1:1080");
  EXPECT_EQ(socks.value("username", ""), "ada");
  EXPECT_TRUE(socks.value("password", "").starts_with("00")) << socks.dump();
  EXPECT_EQ(r.value("password_in_clear", json::array({"?"})), json::array()) << r.dump();
  EXPECT_EQ(r.value("password_opened", json()), json::array({"pw-typed-7"})) << "PyNaCl opens it " << r.dump();
}

// The product's settings hub: its overview's display-sleep toggle clicked twice stores "Y" in the main options, then
// off (taken out for a plain client, "N" for a custom one); a language chosen in its select's menu is stored.
TEST(SettingsPageOnX11, TheHubsDisplaySleepToggleAndLanguageAreStoredForAPlainAndACustomClient) {
  for (bool custom : {false, true}) {
    const json r = run_flow("hub", custom ? std::vector<std::string>{"--custom"} : std::vector<std::string>{});
    SCOPED_TRACE(custom ? "custom client" : "plain client");
    EXPECT_EQ(r.value("overview", false), true) << r.dump();
    EXPECT_EQ(r.value("shown", false), true) << r.dump();
    EXPECT_EQ(r.value("at_start", json("?")), json()) << r.dump();
    EXPECT_EQ(r.value("after_first", json()), "Y") << r.dump();
    EXPECT_EQ(r.value("core_after_first", json()), "Y") << r.dump();
    EXPECT_EQ(r.value("after_second", json("?")), custom ? json("N") : json()) << r.dump();
    EXPECT_EQ(r.value("core_after_second", json()), custom ? "N" : "") << r.dump();
    // The language chosen in the select's menu is the local option "lang".
    EXPECT_EQ(r.value("menu_opened", false), true) << r.dump();
    EXPECT_EQ(r.value("lang", json()), "zh-cn") << r.dump();
    EXPECT_EQ(r.value("core_lang", json()), "zh-cn") << r.dump();
  }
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
