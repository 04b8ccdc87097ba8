// The app executable as a user starts it, under a virtual X server: the core is started before any window exists
// and the main window appears and stays. X itself (xwininfo) and the stand-in core's call log are the witnesses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "app_folders.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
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
  options.env = own_temporary_folders(dir.path());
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

// A home and an instance folder of the test's own for apps started offscreen, and the main role's socket there.
struct AppFolders {
  AppFolders() {
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "instance");
  }
  velmora::testing::TempDir dir;
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const std::map<std::string, std::string> env = [this] {
    std::map<std::string, std::string> made = own_temporary_folders(dir.path());
    made.insert({{"HOME", (dir.path() / "home").string()},
                 {"VELMORA_INSTANCE_DIR", (dir.path() / "instance").string()},
                 {"QT_QPA_PLATFORM", "offscreen"}});
    return made;
  }();
  const std::filesystem::path socket =
      dir.path() / "instance" / ("Velmora-" + std::to_string(::getuid()) + "-main.sock");
};

// Two starts of the app at the same moment, as a double click makes them: one runs and listens, the other hands
// its arguments to it and ends with status 0, and the socket later starts reach is the running one's. Before the
// start lock both found nobody, both listened (the later removing the earlier one's socket) and two apps ran over
// the same configuration files. Each round starts a pair anew.
TEST(AppProcess, TwoStartsAtOnceLeaveOneAppRunning) {
  const AppFolders folders;
  const std::string& velmora = folders.velmora;
  const auto& env = folders.env;
  const std::filesystem::path& socket = folders.socket;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<velmora::testing::BackgroundProcess>> apps;
    for (int i = 0; i < 2; ++i) {
      apps.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
          std::vector<std::string>{velmora, "--connect", std::to_string(100000000 + i)}, env));
    }
    auto running = [&] {
      return std::count_if(apps.begin(), apps.end(), [](const auto& app) { return app->running(); });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (running() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Both may have been told apart only now: give a second app that still runs a moment to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(running(), 1);
    for (auto& app : apps) {
      if (!app->running()) {
        EXPECT_EQ(app->stop(), 0) << "the later start handed over";
      }
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << socket;
    for (auto& app : apps) {
      if (app->running()) {
        EXPECT_EQ(app->stop(std::chrono::milliseconds(5000)), 0) << "the quit signal ends the app";
      }
    }
  }
}

// The app killed outright leaves its socket and its start lock behind: the next start takes their place (the lock
// went with the killed process, the socket answers no one), and a start after that hands its arguments to it.
TEST(AppProcess, AStartAfterTheAppWasKilledTakesItsPlace) {
  const AppFolders folders;
  const std::string& velmora = folders.velmora;
  const auto& env = folders.env;
  const std::filesystem::path& socket = folders.socket;
  auto wait_for_socket = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(std::filesystem::symlink_status(socket)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(std::filesystem::symlink_status(socket));
  };
  velmora::testing::BackgroundProcess killed({velmora}, env);
  ASSERT_TRUE(wait_for_socket());
  ::kill(killed.pid(), SIGKILL);
  EXPECT_EQ(killed.stop(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << "the killed app left its socket";

  velmora::testing::BackgroundProcess next({velmora}, env);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(next.running()) << "the next start runs in the killed one's place";
  velmora::testing::ProcessOptions later_options;
  later_options.env = env;
  later_options.timeout = std::chrono::seconds(20);
  const auto later = velmora::testing::run_process({velmora, "--connect", "123456789"}, later_options);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_TRUE(next.running());
  EXPECT_EQ(next.stop(std::chrono::milliseconds(5000)), 0);
}

// Starts at the same moment (a double click on a desktop icon; four here) find nobody listening yet: one app runs on
// with its main window and the other starts hand over to it and end with status 0; a later start reaches that app
// too. Several ran on before, each with its main window, all but the last to listen out of reach of later starts.
TEST(AppProcess, StartsAtOnceLeaveOneRunningApp) {
  const std::string velmora = (velmora::testing::bin_dir() / "Velmora").string();
  const auto script = velmora::testing::source_dir() / "host/tests/oracles/app_starts_at_once.py";
  const velmora::testing::TempDir dir;
  velmora::testing::ProcessOptions options;
  options.env = own_temporary_folders(dir.path());
  options.timeout = std::chrono::milliseconds(180'000);
  const auto result = velmora::testing::run_oracle(script.string(), {velmora}, {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report["running"], 1) << result.out;
  EXPECT_EQ(report["exits"], nlohmann::json::array({0, 0, 0})) << result.out;
  EXPECT_EQ(report["windows"], 1) << result.out;
  EXPECT_EQ(report["third_exit"], 0) << result.out;
}

// The folder of promised files lies in the temporary folder, which every user of the machine shares: its name there
// may have been taken by another user before this user's first start, as a link into this user's home or as a folder
// of their own. The clean-up at the start then removed every folder of this user's home that the link led to (none
// holds the lock the clean-up looks for), or what lay in the other user's folder, and promised files went where that
// user reads them. Now only a folder of this user's own, closed to others, is cleaned up and written into; in its
// place the app runs without promised files.
TEST(AppProcess, TheStartCleansUpOnlyAFolderOfPromisedFilesOfTheUsersOwn) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& promises, const fs::path& home)> make;
    std::function<void(const fs::path& promises, const fs::path& home)> check;
  };
  auto uuid_folders = [](const fs::path& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) count += fs::exists(entry.path() / ".in-use");
    return count;
  };
  const std::vector<Case> cases = {
      {"a link into the user's home",
       [](const fs::path& promises, const fs::path& home) {
         velmora::testing::write_file(home / "Documents" / "letter.txt", "dear");
         fs::create_directory_symlink(home, promises);
       },
       [&](const fs::path&, const fs::path& home) {
         ASSERT_TRUE(fs::exists(home / "Documents" / "letter.txt")) << "the clean-up removed the home's folders";
         EXPECT_EQ(uuid_folders(home), 0) << "nothing of the app's own is made in the home either";
       }},
      {"a folder of another user",
       [](const fs::path& promises, const fs::path&) {
         velmora::testing::write_file(promises / "left" / "note.txt", "theirs");
         // Another user: root's tests give the folder away, as a second account would have made it.
         ASSERT_EQ(::chown(promises.c_str(), 65534, 65534), 0) << "the test must run as root to make another "
                                                                  "user's folder: "
                                                               << std::strerror(errno);
         fs::permissions(promises, fs::perms::all);
       },
       [&](const fs::path& promises, const fs::path&) {
         EXPECT_TRUE(fs::exists(promises / "left" / "note.txt")) << "the clean-up removed another user's folder";
         EXPECT_EQ(uuid_folders(promises), 0) << "no folder of the app's is made in another user's folder";
       }},
      {"the user's own folder, open to others, with what an ended app left",
       [](const fs::path& promises, const fs::path&) {
         velmora::testing::write_file(promises / "STALE" / "old.pdf", "old");
         fs::permissions(promises, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
       },
       [&](const fs::path& promises, const fs::path&) {
         EXPECT_FALSE(fs::exists(promises / "STALE")) << "what an ended app left is removed";
         EXPECT_EQ(fs::status(promises).permissions() & fs::perms::mask, fs::perms::owner_all);
         EXPECT_EQ(uuid_folders(promises), 1) << "the running app holds a folder of its own there";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppFolders folders;
    const fs::path shared = folders.dir.path() / "shared-tmp";
    // Each user has a folder of their own there, named with the uid.
    const fs::path promises = shared / ("Velmora-FilePromises-" + std::to_string(::geteuid()));
    const fs::path home = folders.dir.path() / "home";
    fs::create_directories(shared);
    c.make(promises, home);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<std::string, std::string> env = folders.env;
    env["TMPDIR"] = shared.string();
    velmora::testing::BackgroundProcess app({folders.velmora}, env);
    // The app listens for later starts once its host, and with it the clean-up, is made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(fs::symlink_status(folders.socket)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(folders.socket))) << "the app did not start";
    c.check(promises, home);
    // Its quit signal is taken a moment after it listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(app.stop(std::chrono::milliseconds(5000)), 0);
  }
}

}  // namespace
}  // namespace velmora::host
