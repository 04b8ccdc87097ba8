// The display-wakelock plug-in against a screen saver on a private session bus (Debian's dbus-daemon, and a
// screen saver service written with Python's dbus module), and without a bus.

#include "ui_engine/display_wakelock.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace ui_engine {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return done();
}

QCoreApplication& core_app() {
  static int argc = 1;
  static char name[] = "display_wakelock_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Each test runs in a process of its own: the session bus is looked up once per process.
TEST(DisplayWakelockTest, TheSessionBusScreenSaverIsAskedOnceAndReleasedOnce) {
  velmora::testing::TempDir dir;
  const auto address_file = dir / "address";
  velmora::testing::BackgroundProcess bus(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, address_file.string());
  ASSERT_TRUE(wait_for([&] { return read_text(address_file).find('\n') != std::string::npos; }))
      << "dbus-daemon (Debian's dbus package) did not start";
  std::string address = read_text(address_file);
  address.erase(address.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const auto log = dir / "calls";
  velmora::testing::BackgroundProcess saver(
      {velmora::testing::debian_python(), (velmora::testing::component_dir() / "tests/oracles/screen_saver.py").string(),
       log.string()},
      {{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("ready") != std::string::npos; }))
      << "the screen saver service did not come up (python3-dbus, python3-gi)";
  core_app();
  {
    DisplayWakelockPlugin plugin;
    EXPECT_EQ(plugin.facility().name(), "org.freedesktop.ScreenSaver");
    plugin.set_enabled(true);
    plugin.set_enabled(true);
    EXPECT_TRUE(plugin.enabled());
    plugin.set_enabled(false);
    plugin.set_enabled(true);
  }  // going away while on releases the display
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("UnInhibit 42\nInhibit") != std::string::npos &&
                                    read_text(log).ends_with("UnInhibit 42\n"); }))
      << read_text(log);
  EXPECT_EQ(read_text(log),
            "ready\nInhibit Velmora a remote session is open\nUnInhibit 42\n"
            "Inhibit Velmora a remote session is open\nUnInhibit 42\n");
}

TEST(DisplayWakelockTest, WithoutASessionBusTheStateIsOnlyRecorded) {
  velmora::testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  core_app();
  DisplayWakelockPlugin plugin;
  EXPECT_EQ(plugin.facility().name(), "recording");
  plugin.set_enabled(true);
  EXPECT_TRUE(static_cast<const RecordingKeepDisplayAwake&>(plugin.facility()).held());
  plugin.set_enabled(false);
  EXPECT_FALSE(static_cast<const RecordingKeepDisplayAwake&>(plugin.facility()).held());
}

}  // namespace
}  // namespace ui_engine
