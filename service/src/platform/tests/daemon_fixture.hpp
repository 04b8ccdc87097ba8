#pragma once
// A platform root with an installed bundle, and the root daemon running from it, for the tests that drive the real
// executables. The bundle holds a copy of the `service` program and, in the app's place, a copy of Debian's python3:
// the client that passes the daemon's executable rule is then the IPC oracle no one here wrote.
//
// Needs root (it gives files to other users and runs clients under their uids); fails with that reason otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::testing {

namespace fs = std::filesystem;

// The file's bytes; empty when no regular file is there (a directory in a file's place reads as nothing).
inline std::string read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How long a child process may take for one step (a start, an answer, an end) on a machine busy with the rest of
// the suite. Only a wait for something that fails to come lasts this long.
inline constexpr std::chrono::seconds kUnderLoad{60};

// Waits for a condition of a child process's making (real time: the child runs on its own); false after `limit`.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kUnderLoad) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the daemon's tests run as root (make test in CI): they chown files and run "
                                  "clients under other uids";
    // Other uids must reach the bundle and their clients.
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(bundle());
    fs::create_directories(root() / "tmp");
    fs::create_directories(root() / "dev");
    fs::create_directories(home());
    std::ofstream(console()).put('\n');
    install_service("service");
    fs::copy_file(fs::canonical("/usr/bin/python3"), bundle() / "Velmora");
    for (fs::path p = bundle(); p != dir_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  }
  void TearDown() override {
    for (auto& daemon : daemons_) daemon->stop();
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path bundle() const { return root() / "Applications/Velmora.app/Contents/MacOS"; }
  fs::path console() const { return root() / "dev/console"; }
  fs::path socket_dir(const std::string& app = "Velmora") const { return root() / "tmp" / (app + "-service"); }
  fs::path socket(const std::string& app = "Velmora") const { return socket_dir(app) / "ipc_service"; }
  fs::path err_file(std::size_t n = 0) const { return dir_.path() / ("daemon" + std::to_string(n) + ".err"); }

  // Copies the built program `program` into the bundle as "service".
  void install_service(const std::string& program) {
    fs::copy_file(velmora::testing::bin_dir() / program, bundle() / "service", fs::copy_options::overwrite_existing);
  }

  // The real app in the bundle, with the libraries it loads from beside itself, for a console owned by `user`
  // whose home is `user_home` (made and given to the user); the platform's tmp open to every user.
  void install_app_for_console_user(uid_t user, const fs::path& user_home) {
    for (const char* file : {"Velmora", "libApp.so", "liblibparlane.so"}) {
      fs::copy_file(velmora::testing::bin_dir() / file, bundle() / file, fs::copy_options::overwrite_existing);
    }
    ::chmod(console().c_str(), 0644);
    ASSERT_EQ(::chown(console().c_str(), user, user), 0);
    ::chmod((root() / "tmp").c_str(), 01777);
    fs::create_directories(user_home);
    ASSERT_EQ(::chown(user_home.c_str(), user, user), 0);
  }

  std::map<std::string, std::string> environment() const {
    return {{"VELMORA_PLATFORM_ROOT", root().string()},
            {"HOME", home().string()},
            {"VELMORA_TOOL_DIR", VELMORA_TEST_TOOL_DIR},
            {"VELMORA_STATE_DIR", (dir_.path() / "state").string()}};
  }

  // What an agent of a test user whose home is `user_home` is started with. Its temporary folder is the platform
  // root's: what the app makes there (the promised files' folder of drops, and Qt's runtime folder when the one
  // given does not suit Qt) stays in this test's tree instead of the machine's /tmp, where it would belong to the
  // test uid and stand in the way of a later app run by another user.
  std::map<std::string, std::string> agent_environment(const fs::path& user_home) const {
    return {{"VELMORA_PLATFORM_ROOT", root().string()},
            {"HOME", user_home.string()},
            {"XDG_RUNTIME_DIR", user_home.string()},
            {"TMPDIR", (root() / "tmp").string()}};
  }

  // Starts the daemon; waits for its pid file when `expect_serving`.
  velmora::testing::BackgroundProcess& start_daemon(bool expect_serving = true, const std::string& app = "Velmora") {
    daemons_.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{(bundle() / "service").string()}, environment(), "/dev/null",
        err_file(daemons_.size()).string()));
    if (expect_serving) {
      const fs::path pid = socket(app).string() + ".pid";
      const std::string own = std::to_string(daemons_.back()->pid());
      EXPECT_TRUE(wait_for([&] { return read_text(pid) == own; }))
          << "the daemon did not start serving; its log:\n" << log_text();
    }
    return *daemons_.back();
  }

  // Everything the daemons logged: their standard error and their log files.
  std::string log_text() const {
    std::string text;
    for (std::size_t n = 0; n < daemons_.size(); ++n) text += read_text(err_file(n));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home() / "Library/Logs", ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) text += read_text(it->path());
    }
    return text;
  }
  bool logged(const std::string& part) const {
    return wait_for([&] { return log_text().find(part) != std::string::npos; });
  }

  // Runs the IPC oracle with `interpreter` (the bundle's copy by default) under `uid` (setpriv when not root), on
  // `endpoint` (the daemon's socket by default).
  std::vector<nlohmann::json> client(const std::vector<std::string>& steps, std::uint32_t uid = 0,
                                     fs::path interpreter = {}, fs::path endpoint = {}) {
    if (interpreter.empty()) interpreter = bundle() / "Velmora";
    if (endpoint.empty()) endpoint = socket();
    std::vector<std::string> argv;
    if (uid != 0) {
      argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    }
    argv.push_back(interpreter.string());
    argv.push_back((velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string());
    argv.push_back(endpoint.string());
    argv.insert(argv.end(), steps.begin(), steps.end());
    velmora::testing::ProcessOptions options;
    options.timeout = kUnderLoad;
    auto result = velmora::testing::run_process(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<nlohmann::json> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // os.lstat through Debian's python: (mode & 07777, uid, kind).
  nlohmann::json lstat(const fs::path& path) {
    auto result = velmora::testing::run_python(
        "import os, sys, stat, json\n"
        "try:\n"
        "    s = os.lstat(sys.argv[1])\n"
        "    kind = 'socket' if stat.S_ISSOCK(s.st_mode) else 'dir' if stat.S_ISDIR(s.st_mode) else "
        "'link' if stat.S_ISLNK(s.st_mode) else 'file'\n"
        "    print(json.dumps({'mode': stat.S_IMODE(s.st_mode), 'uid': s.st_uid, 'kind': kind}))\n"
        "except FileNotFoundError:\n"
        "    print(json.dumps({'kind': 'missing'}))\n",
        {path.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  velmora::testing::TempDir dir_{"service-daemon"};
  std::vector<std::unique_ptr<velmora::testing::BackgroundProcess>> daemons_;
};

}  // namespace service::testing
