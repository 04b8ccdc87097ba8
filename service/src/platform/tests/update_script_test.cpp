// The bundle swap script's template: values outside the safe set are refused, and the filled script passes
// shellcheck (as POSIX sh) and bash's syntax check.
#include "service/platform/update_script.hpp"

#include <gtest/gtest.h>

#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"

namespace service::platform {
namespace {

UpdateScriptValues values_under(const std::string& root) {
  UpdateScriptValues v;
  v.agent_plist = root + "/Library/LaunchAgents/com.quorvel.Parlane_server.plist";
  v.session_uids = "0 501";
  v.agent_label = "com.quorvel.Parlane_server";
  v.app_name = "Parlane";
  v.daemon_label = "com.quorvel.Parlane_service";
  v.daemon_plist = root + "/Library/LaunchDaemons/com.quorvel.Parlane_service.plist";
  v.staging_dir = root + "/tmp/.parlaneupdate-root-abc123";
  v.installed_bundle = root + "/Applications/Parlane.app";
  v.daemon_plist_backup = v.staging_dir + "/daemon_plist.bak";
  v.agent_plist_backup = v.staging_dir + "/agent_plist.bak";
  v.extracted_bundle = v.staging_dir + "/Parlane.app";
  v.tool_dir = "/opt/tools";
  return v;
}

TEST(UpdateScript, FilledScriptPassesShellcheckAndQuotesEveryValue) {
  auto script = fill_update_script(values_under("/tmp/root-1"));
  ASSERT_TRUE(script) << script.error();
  EXPECT_NE(script->find("INSTALLED_BUNDLE='/tmp/root-1/Applications/Parlane.app'\n"), std::string::npos);
  EXPECT_NE(script->find("SESSION_UIDS='0 501'\n"), std::string::npos);
  EXPECT_EQ(script->find("@"), std::string::npos);
  EXPECT_EQ(script->find("root:wheel"), std::string::npos);
  if (velmora::testing::run_process({"/usr/bin/test", "-x", "/usr/bin/shellcheck"}).exit_code != 0) {
    throw velmora::testing::TestSetupError("shellcheck is not installed (scripts/install-deps.sh installs it)");
  }
  velmora::testing::ProcessOptions in;
  in.stdin_text = *script;
  auto checked = velmora::testing::run_process({"/usr/bin/shellcheck", "-s", "sh", "-"}, in);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  auto parsed = velmora::testing::run_process({"/bin/bash", "-n"}, in);
  EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
}

TEST(UpdateScript, ValuesAShellWouldReadAreRefused) {
  const std::pair<std::function<void(UpdateScriptValues&)>, std::string> cases[] = {
      {[](UpdateScriptValues& v) { v.app_name = "Par lane"; }, "application name"},
      {[](UpdateScriptValues& v) { v.staging_dir = "/tmp/x'$(id)"; }, "staging directory"},
      {[](UpdateScriptValues& v) { v.installed_bundle = "/tmp/a;b/Applications/Parlane.app"; }, "installed bundle"},
      {[](UpdateScriptValues& v) { v.session_uids = "0;1"; }, "session users"},
      {[](UpdateScriptValues& v) { v.session_uids = ""; }, "session users"},
      {[](UpdateScriptValues& v) { v.tool_dir = "/opt/t\n"; }, "tool directory"},
      {[](UpdateScriptValues& v) { v.agent_label = ""; }, "agent label"},
  };
  for (const auto& [change, field] : cases) {
    auto v = values_under("/tmp/root-1");
    change(v);
    auto script = fill_update_script(v);
    ASSERT_FALSE(script) << field;
    EXPECT_EQ(script.error(), "[root-update] unsafe update script value: " + field);
  }
}

}  // namespace
}  // namespace service::platform
