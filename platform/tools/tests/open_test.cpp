// The stand-in open's -a as the swap script calls it after an update: the bundle starts once per user.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/base/read_whole.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

namespace testing = velmora::testing;
namespace fs = std::filesystem;

// The pids whose command line names `needle` (the processes this test's bundle runs as), leaving out those whose
// parent names it too: the bundle's script forks its `sleep`, and until that child has exec'd it still shows the
// script's command line, which would count one instance twice.
std::vector<pid_t> pids_running(const std::string& needle) {
  std::vector<std::pair<pid_t, pid_t>> found;  // pid, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Plain reads: a process that ends meanwhile fails them with ESRCH, which a stream iterator throws.
    const std::string line = velmora::read_whole_file(entry.path() / "cmdline").value_or(std::string());
    const std::string stat = velmora::read_whole_file(entry.path() / "stat").value_or(std::string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    if (line.find(needle) == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    found.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> pids;
  for (const auto& [pid, parent] : found) {
    const bool parent_found = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == parent; });
    if (!parent_found) pids.push_back(pid);
  }
  return pids;
}

struct OpenTest : ::testing::Test {
  OpenTest() {
    const char* tools = std::getenv("VELMORA_TOOL_DIR");
    if (tools == nullptr) throw testing::TestSetupError("VELMORA_TOOL_DIR names no tool folder");
    open = fs::path(tools) / "open";
    executable = dir / "Demo.app" / "Contents" / "MacOS" / "Demo";
    testing::write_file(executable, "#!/bin/sh\nexec 0</dev/null >/dev/null 2>&1\nsleep 120\n");
    fs::permissions(executable, fs::perms::owner_all);
  }
  ~OpenTest() override {
    // Each instance leads a session of its own: its group holds the script and its sleep.
    for (pid_t pid : pids_running(executable.string())) ::kill(-pid, SIGKILL);
  }
  int run(const std::string& form, const std::string& bundle) {
    return testing::run_process({open.string(), form, bundle}).exit_code;
  }
  testing::TempDir dir;
  fs::path open;
  fs::path executable;
};

TEST_F(OpenTest, AStartsTheBundleOnlyWhenTheUserRunsNoInstanceAndNStartsAnother) {
  const std::string bundle = (dir / "Demo.app").string();
  ASSERT_EQ(run("-a", bundle), 0);
  ASSERT_EQ(pids_running(executable.string()).size(), 1u);
  // Through a path with a trailing slash the same bundle is still recognised.
  EXPECT_EQ(run("-a", bundle + "/"), 0);
  EXPECT_EQ(pids_running(executable.string()).size(), 1u) << "-a started a second instance";
  EXPECT_EQ(run("-n", bundle), 0);
  EXPECT_EQ(pids_running(executable.string()).size(), 2u) << "-n started no new instance";
  for (const std::string& bad : {(dir / "Missing.app").string(), (dir / "Demo").string()}) {
    EXPECT_EQ(run("-a", bad), 1) << bad;
  }
  EXPECT_EQ(testing::run_process({open.string(), "-x", bundle}).exit_code, 1);
}

// The agent and the service run the bundle's executable too (--server, --service, --update): -a still starts the
// application beside them, as the swap script relaunches it once the new agent runs.
TEST_F(OpenTest, ABackgroundRoleOfTheBundleIsNoRunningInstance) {
  const std::string bundle = (dir / "Demo.app").string();
  for (const char* role : {"--server", "--service", "--update"}) {
    // setsid makes it lead a session whose group holds the script and its sleep, ended together below.
    testing::BackgroundProcess background({"/usr/bin/setsid", executable.string(), role});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pids_running(executable.string()).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pids_running(executable.string()).size(), 1u) << role;
    EXPECT_EQ(run("-a", bundle), 0) << role;
    EXPECT_EQ(pids_running(executable.string()).size(), 2u) << "-a took " << role << " for a running instance";
    for (pid_t pid : pids_running(executable.string())) ::kill(-pid, SIGKILL);
  }
}

}  // namespace
