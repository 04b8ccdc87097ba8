// The bundle swap script run whole by bash as root, with the stand-in launchctl, ps, ditto and xattr leading PATH:
// the old daemon and agent are real jobs of the stand-in launchctl, the new bundle's service writes the property
// lists, the open application is relaunched through the stand-in open, and what the script leaves is read back
// through plistlib and launchctl's own records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../common/tests/service_sandbox.hpp"
#include "service/config/app_name.hpp"
#include "service/platform/update_installer.hpp"
#include "service/platform/update_script.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDaemonLabel = "com.quorvel.Parlane_service";
constexpr const char* kAgentLabel = "com.quorvel.Parlane_server";

// One program for the bundle's service and app: --write-plists writes both property lists (or fails when the
// bundle is built to); --service and --server listen on their socket; each role (the application without a flag)
// notes "<pid> <version>" in <root>/tmp/<role>.started and waits for a signal.
std::string fake_program(const std::string& version, bool plist_writer_fails) {
  return "#!/usr/bin/python3\n"
         "import os, plistlib, signal, socket, sys\n"
         "VERSION = '" + version + "'\n"
         "bundle = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))\n"
         "root = bundle[:-len('/Applications/Parlane.app')]\n"
         "if '--write-plists' in sys.argv:\n"
         "    if " + (plist_writer_fails ? "True" : "False") + ":\n"
         "        sys.exit('cannot write the property lists')\n"
         "    for folder, label, program, flag in (\n"
         "            ('LaunchDaemons', '" + kDaemonLabel + "', 'service', '--service'),\n"
         "            ('LaunchAgents', '" + kAgentLabel + "', 'Parlane', '--server')):\n"
         "        with open(f'{root}/Library/{folder}/{label}.plist', 'wb') as f:\n"
         "            plistlib.dump({'Label': label, 'ProgramArguments': [f'{bundle}/Contents/MacOS/{program}', flag],\n"
         "                           'ExitTimeOut': 5, 'Version': VERSION}, f)\n"
         "    sys.exit(0)\n"
         "role = 'service' if '--service' in sys.argv else 'agent' if '--server' in sys.argv else 'gui'\n"
         "if role != 'gui':\n"
         "    path = root + ('/tmp/Parlane-service/ipc_service' if role == 'service' else '/tmp/Parlane-0/ipc')\n"
         "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
         "    try:\n"
         "        os.unlink(path)\n"
         "    except FileNotFoundError:\n"
         "        pass\n"
         "    s = socket.socket(socket.AF_UNIX)\n"
         "    s.bind(path)\n"
         "    s.listen()\n"
         "with open(f'{root}/tmp/{role}.started', 'a') as f:\n"
         "    f.write(f'{os.getpid()} {VERSION}\\n')\n"
         "signal.pause()\n";
}

class SwapRun : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    config::set_app_name("Parlane");
    if (::geteuid() != 0) throw velmora::testing::TestSetupError("the swap runs as root (it gives the bundle to 0:0)");
    for (const char* name : {"launchctl", "ps", "ditto", "xattr", "open", "hdiutil", "PlistBuddy"}) {
      fs::create_directories(tools_);
      fs::copy_file(fs::path(VELMORA_TEST_TOOL_DIR) / name, tools_ / name);
    }
    fs::create_directories(dir_.path() / "state");
    env_ = {{"VELMORA_STATE_DIR", (dir_.path() / "state").string()}};
    values_.agent_plist = (root_ / "Library/LaunchAgents" / kAgentLabel).string() + ".plist";
    values_.session_uids = "0";
    values_.agent_label = kAgentLabel;
    values_.app_name = "Parlane";
    values_.daemon_label = kDaemonLabel;
    values_.daemon_plist = (root_ / "Library/LaunchDaemons" / kDaemonLabel).string() + ".plist";
    values_.staging_dir = (root_ / "tmp/.parlaneupdate-root-swap01").string();
    values_.installed_bundle = (root_ / "Applications/Parlane.app").string();
    values_.daemon_plist_backup = values_.staging_dir + "/daemon_plist.bak";
    values_.agent_plist_backup = values_.staging_dir + "/agent_plist.bak";
    values_.extracted_bundle = values_.staging_dir + "/Parlane.app";
    values_.tool_dir = tools_.string();
    for (const char* d : {"Library/LaunchDaemons", "Library/LaunchAgents", "var/root"}) fs::create_directories(root_ / d);
    fs::create_directories(values_.staging_dir);
    ::chmod(values_.staging_dir.c_str(), 0700);
  }

  void TearDown() override {
    // A swap script the installer started and that is still running (a failed wait) ends first.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (args.find((root_ / "tmp/.parlaneupdate-root-").string()) != std::string::npos &&
          args.find("parlane_update.sh") != std::string::npos) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      }
    }
    // The jobs this test started end through the tool that started them (it signals only its own pids).
    for (const char* label : {kDaemonLabel, kAgentLabel}) launchctl({"bootout", std::string("system/") + label});
    // The application the swap relaunched through open: ended by its pid while its command line is still this
    // test's bundle.
    std::ifstream in(root_ / "tmp/gui.started");
    for (std::string line; std::getline(in, line);) {
      const long pid = std::stol(line);
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (args.find(values_.installed_bundle) != std::string::npos) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    ServiceSandbox::TearDown();
  }

  static void write_bundle(const fs::path& bundle, const std::string& version, bool plist_writer_fails) {
    fs::create_directories(bundle / "Contents/MacOS");
    auto written = velmora::testing::run_python(
        "import plistlib,sys\n"
        "open(sys.argv[1],'wb').write(plistlib.dumps({'CFBundleShortVersionString':sys.argv[2]}))\n",
        {(bundle / "Contents/Info.plist").string(), version});
    if (written.exit_code != 0) throw velmora::testing::TestSetupError("plistlib: " + written.err);
    for (const char* name : {"Parlane", "service"}) {
      std::ofstream(bundle / "Contents/MacOS" / name) << fake_program(version, plist_writer_fails);
      ::chmod((bundle / "Contents/MacOS" / name).c_str(), 0755);
    }
  }

  velmora::testing::ProcessResult launchctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (tools_ / "launchctl").string());
    velmora::testing::ProcessOptions options;
    options.env = env_;
    options.timeout = std::chrono::seconds(30);
    return velmora::testing::run_process(arguments, options);
  }

  // "<pid> <version>" of the last start of the role, once there are at least `starts` of them (bounded wait).
  std::pair<long, std::string> last_start(const std::string& role, std::size_t starts) {
    const fs::path file = root_ / "tmp" / (role + ".started");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < until) {
      lines.clear();
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= starts) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (lines.size() < starts) return {-1, "only " + std::to_string(lines.size()) + " starts of " + role};
    std::istringstream last(lines.back());
    std::pair<long, std::string> start;
    last >> start.first >> start.second;
    return start;
  }

  // The old bundle installed and its daemon and agent running as the installer finds them.
  void install_old_and_start() {
    write_bundle(values_.installed_bundle, "1.5.0", false);
    ASSERT_EQ(velmora::testing::run_process({values_.installed_bundle + "/Contents/MacOS/service", "--write-plists"})
                  .exit_code,
              0);
    fs::copy_file(values_.daemon_plist, values_.daemon_plist_backup);
    fs::copy_file(values_.agent_plist, values_.agent_plist_backup);
    auto daemon = launchctl({"bootstrap", "system", values_.daemon_plist});
    ASSERT_EQ(daemon.exit_code, 0) << daemon.err;
    auto agent = launchctl({"load", "-w", values_.agent_plist});
    ASSERT_EQ(agent.exit_code, 0) << agent.err;
    old_daemon_ = last_start("service", 1);
    old_agent_ = last_start("agent", 1);
    ASSERT_EQ(old_daemon_.second, "1.5.0");
    ASSERT_EQ(old_agent_.second, "1.5.0");
  }

  velmora::testing::ProcessResult run_script() {
    auto script = fill_update_script(values_);
    if (!script) return {.exit_code = -1, .out = {}, .err = script.error()};
    const fs::path path = fs::path(values_.staging_dir) / "parlane_update.sh";
    std::ofstream(path) << *script;
    velmora::testing::ProcessOptions options;
    options.env = env_;
    options.timeout = std::chrono::seconds(240);
    return velmora::testing::run_process({"/bin/bash", path.string()}, options);
  }

  // The running job's pid as the stand-in launchctl prints it, or -1.
  long job_pid(const std::string& label) {
    auto printed = launchctl({"print", "system/" + label});
    if (printed.out.find("state = running") == std::string::npos) return -1;
    const auto at = printed.out.find("pid = ");
    return at == std::string::npos ? -1 : std::stol(printed.out.substr(at + 6));
  }

  std::string bundle_version() {
    auto read = velmora::testing::run_python(
        "import plistlib,sys\nprint(plistlib.load(open(sys.argv[1],'rb'))['CFBundleShortVersionString'])\n",
        {values_.installed_bundle + "/Contents/Info.plist"});
    return read.exit_code == 0 ? read.out : "unreadable: " + read.err;
  }

  std::string log() {
    return fs::exists(values_.staging_dir + "/parlane_root_update.log")
               ? velmora::testing::read_file(values_.staging_dir + "/parlane_root_update.log")
               : std::string("(no log)");
  }

  fs::path root_ = root();
  fs::path tools_ = dir_.path() / "tools";
  std::map<std::string, std::string> env_;
  UpdateScriptValues values_;
  std::pair<long, std::string> old_daemon_, old_agent_;
};

TEST_F(SwapRun, ACycleInstallsTheNewBundleAndLeavesItsJobsRunning) {
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  write_bundle(values_.extracted_bundle, "1.6.0", false);
  // The application is open for session user 0: the swap stops it and opens the new one once committed.
  velmora::testing::BackgroundProcess application({values_.installed_bundle + "/Contents/MacOS/Parlane"});
  const auto old_application = last_start("gui", 1);
  ASSERT_EQ(old_application.first, application.pid());
  auto ran = run_script();
  ASSERT_EQ(ran.exit_code, 0) << ran.err << log();
  const auto reopened = last_start("gui", 2);
  EXPECT_EQ(reopened.second, "1.6.0");
  EXPECT_NE(reopened.first, old_application.first);
  EXPECT_FALSE(application.running()) << "the old application was left running";
  EXPECT_FALSE(fs::exists(values_.staging_dir)) << "the staging directory is left";
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".bak"));
  EXPECT_FALSE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.6.0\n");
  // The property lists are the new service's, as plistlib reads them.
  auto plists = velmora::testing::run_python(
      "import plistlib,sys\n"
      "for p in sys.argv[1:]:\n"
      "    d = plistlib.load(open(p,'rb'))\n"
      "    print(d['Label'], d['Version'], ' '.join(d['ProgramArguments']))\n",
      {values_.daemon_plist, values_.agent_plist});
  EXPECT_EQ(plists.out, std::string(kDaemonLabel) + " 1.6.0 " + values_.installed_bundle +
                            "/Contents/MacOS/service --service\n" + kAgentLabel + " 1.6.0 " +
                            values_.installed_bundle + "/Contents/MacOS/Parlane --server\n")
      << plists.err;
  // Both jobs run the new bundle: the pid launchctl records is the one the new program noted.
  const auto daemon = last_start("service", 2);
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(daemon.second, "1.6.0");
  EXPECT_EQ(agent.second, "1.6.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
  EXPECT_NE(daemon.first, old_daemon_.first);
  EXPECT_NE(agent.first, old_agent_.first);
  for (const std::string& path : {values_.installed_bundle, values_.installed_bundle + "/Contents/MacOS/service",
                                 values_.installed_bundle + "/Contents/MacOS/Parlane"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
  }
}

// The new bundle's service cannot write the property lists: the old bundle, its property lists and its jobs come
// back, and the failure marker stops the next attempt.
TEST_F(SwapRun, ANewServiceThatCannotWriteThePlistsRollsTheOldBundleBack) {
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  const std::string old_daemon_plist = velmora::testing::read_file(values_.daemon_plist);
  const std::string old_agent_plist = velmora::testing::read_file(values_.agent_plist);
  write_bundle(values_.extracted_bundle, "1.6.0", true);
  auto ran = run_script();
  EXPECT_NE(ran.exit_code, 0);
  const std::string text = log();
  EXPECT_NE(text.find("[root-update] CRITICAL: new binary failed to write plists"), std::string::npos) << text;
  EXPECT_NE(text.find("[root-update] Rollback daemon and agents verified healthy"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.5.0\n");
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".bak"));
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".failed-update"));
  EXPECT_EQ(velmora::testing::read_file(values_.daemon_plist), old_daemon_plist);
  EXPECT_EQ(velmora::testing::read_file(values_.agent_plist), old_agent_plist);
  const auto daemon = last_start("service", 2);
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(daemon.second, "1.5.0");
  EXPECT_EQ(agent.second, "1.5.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
}

// The installer attaches a release image with the stand-in hdiutil, checks it and starts the swap script, which
// runs to its end on its own: the installed bundle is the image's and both jobs run it.
TEST_F(SwapRun, TheInstallersSwapRunsToTheNewBundle) {
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  fs::remove_all(values_.staging_dir);
  write_bundle(dir_.path() / "release/Parlane.app", "1.6.0", false);
  const fs::path image = dir_.path() / "parlane-1.6.0-x86_64.dmg";
  auto packed = velmora::testing::run_python(
      "import sys,tarfile\nwith tarfile.open(sys.argv[1],'w') as t: t.add(sys.argv[2], arcname='Parlane.app')\n",
      {image.string(), (dir_.path() / "release/Parlane.app").string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  velmora::testing::ScopedEnv tools{"VELMORA_TOOL_DIR", tools_.string()};
  velmora::testing::ScopedEnv state{"VELMORA_STATE_DIR", env_["VELMORA_STATE_DIR"]};
  InstallerHooks hooks;
  hooks.no_active_sessions = [] { return true; };
  hooks.session_users = [] { return std::vector<std::uint32_t>{0}; };
  hooks.sleep = [](std::chrono::seconds) {};
  auto installed = install_root_update(image, "1.6.0", hooks);
  ASSERT_TRUE(installed) << installed.error();
  std::vector<fs::path> staging;
  for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
    if (e.path().filename().string().starts_with(".parlaneupdate-root-")) staging.push_back(e.path());
  }
  ASSERT_EQ(staging.size(), 1u);
  // The script removes its staging directory once the update is committed, or leaves the marker on failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (fs::exists(staging[0]) && !fs::exists(root_ / "var/root/.parlaneupdate_failed") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path log_file = staging[0] / "parlane_root_update.log";
  ASSERT_FALSE(fs::exists(staging[0])) << (fs::exists(log_file) ? velmora::testing::read_file(log_file) : "");
  EXPECT_FALSE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.6.0\n");
  const auto daemon = last_start("service", 2);
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(daemon.second, "1.6.0");
  EXPECT_EQ(agent.second, "1.6.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
}

}  // namespace
}  // namespace service::platform
