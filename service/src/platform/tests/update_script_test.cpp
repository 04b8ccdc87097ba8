// The bundle swap script's template: values outside the safe set are refused, and the filled script passes
// shellcheck (as POSIX sh) and bash's syntax check.
#include "service/platform/update_script.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmora/testing/temp_dir.hpp"

#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"

namespace service::platform {
namespace {

// Fills the swap script's template and checks the outcome as text, as refusals and as a real run.
// values_under supplies one consistent set of accepted values below a given root, and each test
// changes the fields it needs before handing them to fill_update_script. The last test lays out
// the matching folders, runs the script under bash with launchctl and sleep replaced, and reads
// back the log, the property lists and the recorded launchctl calls.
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
  // The next three paths are built from staging_dir, so it must be assigned first. Changing
  // staging_dir afterwards does not move them.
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
  // None of the values contains an "@", so one found here would have come from the template.
  EXPECT_EQ(script->find("@"), std::string::npos);
  // A system without a group named wheel could not resolve that name when changing the owner.
  EXPECT_EQ(script->find("root:wheel"), std::string::npos);
  // A missing shellcheck stops the test as a setup error, so the check cannot be skipped
  // unnoticed.
  if (velmora::testing::run_process({"/usr/bin/test", "-x", "/usr/bin/shellcheck"}).exit_code != 0) {
    throw velmora::testing::TestSetupError("shellcheck is not installed (scripts/install-deps.sh installs it)");
  }
  velmora::testing::ProcessOptions in;
  in.stdin_text = *script;
  auto checked = velmora::testing::run_process({"/usr/bin/shellcheck", "-s", "sh", "-"}, in);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // With -n bash parses its input but runs none of it, so the paths in the script need not exist.
  auto parsed = velmora::testing::run_process({"/bin/bash", "-n"}, in);
  EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
}

TEST(UpdateScript, ValuesAShellWouldReadAreRefused) {
  // Each entry spoils one field of an otherwise accepted set, so the error can only be about that
  // field. The characters tried include a quote, a semicolon and a trailing newline; two fields
  // are tried empty.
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
    // The whole message is compared: it names the field and does not repeat the refused value.
    EXPECT_EQ(script.error(), "[root-update] unsafe update script value: " + field);
  }
}

// A failure before anything was stopped still runs the whole rollback: the daemon is loaded again from the
// backed-up property list and the failure marker is left. Run by bash with scripted launchctl and sleep (instant)
// in the tool folder; the session user 4321 has no agent, so the first readiness check fails.
TEST(UpdateScript, FailureBeforeTheSwapRollsBackAndLeavesTheMarker) {
  velmora::testing::TempDir dir("update-script-run");
  const std::string root = (dir.path() / "root").string();
  auto values = values_under(root);
  values.session_uids = "4321";
  values.tool_dir = (dir.path() / "tools").string();
  // The last folder must match the staging_dir that values_under builds, since the backups and the
  // script are written there. No extracted bundle is put in it, because the run ends before the
  // swap would need one.
  for (const auto& d : {"Applications/Parlane.app/Contents", "Library/LaunchDaemons", "Library/LaunchAgents",
                        "var/root", "tmp/.parlaneupdate-root-abc123"}) {
    std::filesystem::create_directories(dir.path() / "root" / d);
  }
  // Needed before the tools are written: an ofstream does not create folders, and its failure here
  // would go unreported.
  std::filesystem::create_directories(values.tool_dir);
  // Backup and installed copy get different texts, so a restored list can be told from one that
  // was never touched.
  std::ofstream(values.daemon_plist_backup) << "old daemon";
  std::ofstream(values.agent_plist_backup) << "old agent";
  std::ofstream(values.daemon_plist) << "new daemon";
  std::ofstream(values.agent_plist) << "new agent";
  const std::string calls = (dir.path() / "launchctl.calls").string();
  auto tool = [&](const std::string& name, const std::string& body) {
    const auto path = std::filesystem::path(values.tool_dir) / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Gives mode 0700; without the execute bit the script could not start the tool.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  // Each call is appended as one line. print, bootout and unload fail, while other verbs such as
  // load and bootstrap fall through the case and succeed. The script therefore finds no running
  // agent, yet its attempts to load jobs again are accepted.
  tool("launchctl", "printf '%s\\n' \"$*\" >> '" + calls + "'\ncase \"$1\" in print|bootout|unload) exit 1 ;; esac\n");
  tool("sleep", "exit 0\n");
  auto script = fill_update_script(values);
  ASSERT_TRUE(script) << script.error();
  const auto path = std::filesystem::path(values.staging_dir) / "parlane_update.sh";
  // The temporary stream is closed at the end of this statement, so bash reads a complete file.
  std::ofstream(path) << *script;
  velmora::testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto ran = velmora::testing::run_process({"/bin/bash", path.string()}, options);
  EXPECT_NE(ran.exit_code, 0);
  const std::string log = velmora::testing::read_file(std::filesystem::path(values.staging_dir) / "parlane_root_update.log");
  EXPECT_NE(log.find("[root-update] old LaunchAgent readiness check failed before shutdown"), std::string::npos) << log;
  // print goes on failing after the jobs are loaded again, so no job is ever reported as running.
  // The rollback is logged as failed even though the files below are back.
  EXPECT_NE(log.find("[root-update] CRITICAL: rollback restoration failed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "root/var/root/.parlaneupdate_failed"));
  EXPECT_EQ(velmora::testing::read_file(values.daemon_plist), "old daemon");
  EXPECT_EQ(velmora::testing::read_file(values.agent_plist), "old agent");
  // The run failed before the swap, so the installed bundle must still be in its place.
  EXPECT_TRUE(std::filesystem::is_directory(values.installed_bundle + "/Contents"));
  const std::string launched = velmora::testing::read_file(calls);
  // The closing newline pins the end of the recorded call, so extra arguments after the path would
  // not match.
  EXPECT_NE(launched.find("load -w " + values.daemon_plist + "\n"), std::string::npos) << launched;
  // The agent is loaded into the domain of its session user, here gui/4321 from SESSION_UIDS, and
  // not into the system domain.
  EXPECT_NE(launched.find("bootstrap gui/4321 " + values.agent_plist + "\n"), std::string::npos) << launched;
}

}  // namespace
}  // namespace service::platform
