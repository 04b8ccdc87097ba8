// The product's readiness as the stand-in core reads it from the simulated Mac: the grants of the display-system
// state file, the app bundle in the Applications folder of the platform root, the service's daemon list in its
// LaunchDaemons folder (written by Python's plistlib), and a service listening on the "_service" socket (a listener
// written with Python's socket module). A backdoor override answers first.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ReadinessKeys : public CoreFixture {
 protected:
  void SetUp() override {
    // One root for the process: this process and the core it loads both take it at first use and keep it.
    ::setenv(velmora::paths::PlatformPaths::kRootVariable, root().path().c_str(), 1);
    ::setenv("VELMORA_STATE_DIR", (root() / "state").c_str(), 1);
    fs::create_directories(root() / "state");
    CoreFixture::SetUp();
    service::config::set_product_app_name();
    backdoor->parlane_test_set_app_name("Velmora");
    fs::remove_all(bundle());
    write_grants(granted());
  }
  static velmora::testing::TempDir& root() {
    static velmora::testing::TempDir shared{"readiness-keys"};
    return shared;
  }
  static fs::path bundle() { return velmora::paths::PlatformPaths::current()->applications() / "Velmora.app"; }
  static json granted() {
    return {{"screen_capture", true}, {"accessibility", true}, {"input_monitoring", 0}, {"audio", 3},
            {"post_event", true},     {"os_major", 14},        {"appkit", 2487.0}};
  }
  // The simulated machine's grants, replaced whole the way the stand-in writes its state (a rename).
  static void write_grants(const json& permissions) {
    static int generation = 0;
    const fs::path temporary = root() / "state" / ("grants." + std::to_string(++generation));
    velmora::testing::write_file(temporary, json{{"permissions", permissions}}.dump());
    // The stand-in reads the file again only when its inode, size or time changed: a quick write of the same size
    // may get the freed inode back within one tick of the file clock, so each one is stamped a step later.
    static fs::file_time_type stamp = fs::file_time_type::clock::now();
    stamp = std::max(stamp + std::chrono::milliseconds(1), fs::file_time_type::clock::now());
    fs::last_write_time(temporary, stamp);
    fs::rename(temporary, root() / "state" / "display_system.json");
  }
  std::string get(const std::string& key) { return impl->mainGetCommonSync(key).value_or("<failed>"); }
  json report() { return json::parse(get("velmora-permissions")); }
};

TEST_F(ReadinessKeys, InstalledMeansTheBundleIsInTheApplicationsFolder) {
  EXPECT_EQ(report()["gui"]["installed"], false);
  EXPECT_EQ(report()["receiver"]["installed"], false);
  EXPECT_FALSE(impl->mainIsInstalled().value_or(true));
  fs::create_directories(bundle() / "Contents" / "MacOS");
  EXPECT_EQ(report()["gui"]["installed"], true);
  EXPECT_EQ(report()["receiver"]["installed"], true);
  EXPECT_TRUE(impl->mainIsInstalled().value_or(false));
  // A file of that name is no app.
  fs::remove_all(bundle());
  velmora::testing::write_file(bundle(), "not a bundle");
  EXPECT_EQ(report()["gui"]["installed"], false);
  fs::remove(bundle());
}

TEST_F(ReadinessKeys, EachPermissionFollowsItsGrantOnTheSimulatedMac) {
  struct Case {
    const char* member;
    json value;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"screen_capture", false, "screen"},      {"accessibility", false, "accessibility"},
      {"input_monitoring", 1, "input"},          {"input_monitoring", 2, "input"},
      {"audio", 2, "microphone"},                {"audio", nullptr, "microphone"},
      {"accessibility", "yes", "accessibility"},  // a mistyped grant is none
  };
  json all = report();
  for (const char* id : {"screen", "accessibility", "input", "microphone"}) {
    EXPECT_EQ(all["gui"][id], true) << id;
    EXPECT_EQ(all["receiver"][id], true) << id;
  }
  EXPECT_FALSE(all["gui"].contains("pid"));
  EXPECT_TRUE(all["receiver"]["pid"].is_number_integer());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.value.dump());
    json permissions = granted();
    permissions[c.member] = c.value;
    write_grants(permissions);
    const json now = report();
    for (const char* id : {"screen", "accessibility", "input", "microphone"}) {
      const bool expected = std::string(id) != c.reported;
      EXPECT_EQ(now["gui"][id], expected) << id;
      EXPECT_EQ(now["receiver"][id], expected) << id;
    }
  }
}

TEST_F(ReadinessKeys, TheServiceRunsWhileSomethingListensOnItsSocketAndTheBackdoorOverrides) {
  const fs::path socket = service::config::Config::ipc_path("_service");
  EXPECT_EQ(get("velmora-service-running"), "false") << socket;
  fs::create_directories(socket.parent_path());
  const fs::path ready = root() / "listener.ready";
  fs::remove(ready);
  auto listener = std::make_unique<velmora::testing::BackgroundProcess>(std::vector<std::string>{
      velmora::testing::debian_python(), "-c",
      "import os, socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.bind(sys.argv[1]); s.listen(8)\n"
      "open(sys.argv[2], 'w').close()\n"
      "while True:\n"
      "    c, _ = s.accept(); c.close()\n",
      socket.string(), ready.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline && listener->running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready)) << "the Python listener did not start";
  EXPECT_EQ(get("velmora-service-running"), "true");
  backdoor->parlane_test_set_common("velmora-service-running", "false");
  EXPECT_EQ(get("velmora-service-running"), "false") << "the backdoor's answer comes first";
  backdoor->parlane_test_set_common("velmora-service-running", nullptr);
  EXPECT_EQ(get("velmora-service-running"), "true");
  listener.reset();
  // The socket file stays behind a listener that ended: nobody accepts on it any more.
  EXPECT_EQ(get("velmora-service-running"), "false");
  fs::remove(socket);
  EXPECT_EQ(get("velmora-service-running"), "false");
}

// The root service counts as installed while its daemon list is in the LaunchDaemons folder (the list written by
// Python's plistlib, as the installation's would be); the list of another app's service, or a folder of the name,
// is not it.
TEST_F(ReadinessKeys, TheServiceIsInstalledWhileItsDaemonListIsInTheLaunchDaemonsFolder) {
  const fs::path folder = velmora::paths::PlatformPaths::current()->library() / "LaunchDaemons";
  const fs::path list = folder / "com.quorvel.Velmora_service.plist";
  fs::create_directories(folder);
  fs::remove_all(list);
  EXPECT_FALSE(impl->mainIsInstalledDaemon(false).value_or(true));
  auto write_list = [](const fs::path& path, const std::string& label) {
    const auto written = velmora::testing::run_python(
        "import plistlib, sys\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    plistlib.dump({'Label': sys.argv[2], 'ProgramArguments': ['/bin/sh', '-c', "
        "'/Applications/Velmora.app/Contents/MacOS/service'], 'RunAtLoad': True}, f)\n",
        {path.string(), label});
    ASSERT_EQ(written.exit_code, 0) << written.err;
  };
  write_list(folder / "com.quorvel.Parlane_service.plist", "com.quorvel.Parlane_service");
  EXPECT_FALSE(impl->mainIsInstalledDaemon(false).value_or(true)) << "another app's service is not this one";
  write_list(list, "com.quorvel.Velmora_service");
  EXPECT_TRUE(impl->mainIsInstalledDaemon(false).value_or(false));
  // Asked with the prompt, the stand-in installs nothing and tells the same.
  EXPECT_TRUE(impl->mainIsInstalledDaemon(true).value_or(false));
  fs::remove(list);
  EXPECT_FALSE(impl->mainIsInstalledDaemon(true).value_or(true));
  fs::create_directories(list);
  EXPECT_FALSE(impl->mainIsInstalledDaemon(false).value_or(true)) << "a folder of that name is no list";
  fs::remove_all(list);
  fs::remove(folder / "com.quorvel.Parlane_service.plist");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
