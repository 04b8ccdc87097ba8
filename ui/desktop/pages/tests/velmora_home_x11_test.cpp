// The product home driven as a user drives it, under a virtual X server of its own: typing and clicks come from
// the X server (xdotool), what the window shows is read as a screen reader reads it (AT-SPI, with the
// accessibility bus the oracle starts), and the stand-in core's state is read back with Python's json. The oracle
// reports what it saw.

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

TEST(VelmoraHomeOnX11, PairingByTypingTheIncomingApprovalByClickingAndTheSystemLogin) {
  for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon"}) {
    ASSERT_TRUE(on_path(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
  }
  const velmora::testing::TempDir work;
  velmora::testing::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(180'000);
  const auto result = velmora::testing::run_oracle(
      (velmora::testing::source_dir() / "ui/desktop/pages/tests/oracles/home_flows.py").string(),
      {(velmora::testing::bin_dir() / "velmora-home-driver").string(), work.path().string()}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json r = json::parse(result.out);
  ASSERT_FALSE(r.contains("failure")) << result.out;
  // Pairing: each stage shows, the code drawn is the core's, the tick and "继续登录" open one session window, and
  // a second connect brings it forward.
  EXPECT_TRUE(r["intro"].get<bool>());
  EXPECT_EQ(r["address_field"]["text"], "127.0.0.1") << result.out;
  EXPECT_TRUE(r["code_drawn"].get<bool>()) << result.out;
  for (const char* stage : {"contacting", "waiting", "approved"}) EXPECT_TRUE(r["stages_followed"][stage].get<bool>()) << stage;
  EXPECT_TRUE(r["tick_checked"].get<bool>());
  EXPECT_EQ(r["opened"], json::array({"127.0.0.1"})) << result.out;
  EXPECT_EQ(r["forward"], json::array({"127.0.0.1"}));
  EXPECT_EQ(r["opened_after"], json::array({"127.0.0.1"})) << "no second session";
  // Incoming: opens on a refresh, counts down on the core's clock, writes exactly {"id", "allow"}, does
  // not reopen for the same id, and a lapsed request closes its dialog.
  EXPECT_TRUE(r["incoming_opened"].get<bool>());
  ASSERT_TRUE(r["countdown"][0].is_number() && r["countdown"][1].is_number()) << result.out;
  EXPECT_LE(r["countdown"][1].get<int>(), r["countdown"][0].get<int>() - 29);
  EXPECT_TRUE(r["remote_click_dropped"].get<bool>()) << "a press through remote input does not allow";
  EXPECT_TRUE(r["incoming_closed"].get<bool>());
  EXPECT_EQ(r["decision_members"], json::parse(R"([["id","allow"]])"));
  EXPECT_EQ(r["decisions"], json::parse(R"([{"id":"in-7","allow":true}])"));
  EXPECT_FALSE(r["reopened"].get<bool>());
  EXPECT_TRUE(r["second_opened"].get<bool>());
  EXPECT_TRUE(r["lapsed_closed"].get<bool>());
  // System login: the peer's v2 prompt opens the form; a wrong password brings the peer's reason, the right one
  // reaches it with the v2 account and closes the form; the password is in no logged line.
  EXPECT_TRUE(r["login_form"].get<bool>()) << result.out;
  EXPECT_TRUE(r["login_explained"].get<bool>());
  EXPECT_TRUE(r["login_failure_shown"].get<bool>()) << result.out;
  EXPECT_EQ(r["password_field"]["role"], "password text") << result.out;
  EXPECT_EQ(r["password_typed"], 5) << "the reader is told the typed length";
  EXPECT_EQ(r["password_field"]["length"], 0) << "the refused password is cleared";
  EXPECT_TRUE(r["login_closed"].get<bool>()) << result.out;
  EXPECT_EQ(r["login_attempts"], json::parse(R"([{"user":"@Velmora-v2:","accepted":false},
                                                {"user":"@Velmora-v2:","accepted":true}])"))
      << result.out;
  EXPECT_FALSE(r["password_logged"].get<bool>());
}

}  // namespace
