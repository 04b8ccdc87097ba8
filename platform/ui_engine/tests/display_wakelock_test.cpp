// The display-wakelock plug-in against a screen saver on a private session bus (Debian's dbus-daemon, and a
// screen saver service written with Python's dbus module), and without a bus.

#include "velmora/platform/ui_engine/display_wakelock.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::platform::ui_engine {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

QCoreApplication& core_app() {
  static int argc = 1;
  static char name[] = "display_wakelock_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Waits up to 5 s, running the UI thread's events meanwhile (the screen saver's answers arrive through them).
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// A private session bus (Debian's dbus-daemon) that this process's session bus connection uses.
struct SessionBus {
  velmora::testing::TempDir dir;
  std::string address;
  std::unique_ptr<velmora::testing::BackgroundProcess> daemon;

  bool start() {
    const auto address_file = dir / "address";
    daemon = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        std::map<std::string, std::string>{}, address_file.string());
    if (!wait_for([&] { return read_text(address_file).find('\n') != std::string::npos; })) return false;
    address = read_text(address_file);
    address.erase(address.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }
  // The screen saver service (Python's dbus module), answering Inhibit as `mode` says; it writes its calls to `log`.
  std::unique_ptr<velmora::testing::BackgroundProcess> screen_saver(const std::filesystem::path& log,
                                                                    const std::string& mode) {
    auto saver = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(),
                                 (velmora::testing::component_dir() / "tests/oracles/screen_saver.py").string(),
                                 log.string(), mode},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}});
    if (!wait_for([&] { return read_text(log).find("ready") != std::string::npos; })) return nullptr;
    return saver;
  }
};

constexpr const char* kInhibit = "Inhibit Velmora a remote session is open\n";

// Each test runs in a process of its own: the session bus is looked up once per process.
TEST(DisplayWakelockTest, TheSessionBusScreenSaverIsAskedOnceAndReleasedOnce) {
  core_app();
  SessionBus bus;
  ASSERT_TRUE(bus.start()) << "dbus-daemon (Debian's dbus package) did not start";
  const auto log = bus.dir / "calls";
  auto saver = bus.screen_saver(log, "answer");
  ASSERT_TRUE(saver) << "the screen saver service did not come up (python3-dbus, python3-gi)";
  {
    DisplayWakelockPlugin plugin;
    EXPECT_EQ(plugin.facility().name(), "org.freedesktop.ScreenSaver");
    plugin.set_enabled(true);
    plugin.set_enabled(true);
    EXPECT_TRUE(plugin.enabled());
    ASSERT_TRUE(wait_for([&] { return plugin.facility().held(); })) << read_text(log);
    plugin.set_enabled(false);
    EXPECT_FALSE(plugin.facility().held());
    plugin.set_enabled(true);
    ASSERT_TRUE(wait_for([&] { return plugin.facility().held(); })) << read_text(log);
  }  // going away while on releases the display
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("UnInhibit 42\nInhibit") != std::string::npos &&
                                    read_text(log).ends_with("UnInhibit 42\n"); }))
      << read_text(log);
  EXPECT_EQ(read_text(log), std::string("ready\n") + kInhibit + "UnInhibit 42\n" + kInhibit + "UnInhibit 42\n");
}

// A screen saver that answers late or never holds up no window: switching returns at once, and an answer that comes
// after the display was let go (or the plug-in went) is given back, so no inhibition outlives the sessions.
TEST(DisplayWakelockTest, AScreenSaverThatAnswersLateOrNeverHoldsNothingUp) {
  core_app();
  SessionBus bus;
  ASSERT_TRUE(bus.start()) << "dbus-daemon (Debian's dbus package) did not start";
  struct Case {
    const char* name;
    const char* mode;
    bool destroy_while_asked;  // the plug-in goes (its window closed) instead of being switched off
    std::string log_at_end;
  };
  const std::vector<Case> cases = {
      {"late answer, switched off meanwhile", "late", false, std::string("ready\n") + kInhibit + "UnInhibit 42\n"},
      {"late answer, plug-in gone meanwhile", "late", true, std::string("ready\n") + kInhibit + "UnInhibit 42\n"},
      {"no answer, switched off", "silent", false, std::string("ready\n") + kInhibit},
      {"no answer, plug-in gone", "silent", true, std::string("ready\n") + kInhibit},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = bus.dir / ("calls" + std::to_string(n++));
    auto saver = bus.screen_saver(log, c.mode);
    ASSERT_TRUE(saver) << "the screen saver service did not come up (python3-dbus, python3-gi)";
    auto plugin = std::make_unique<DisplayWakelockPlugin>();
    ASSERT_EQ(plugin->facility().name(), "org.freedesktop.ScreenSaver");
    const auto before_on = std::chrono::steady_clock::now();
    plugin->set_enabled(true);
    EXPECT_LT(std::chrono::steady_clock::now() - before_on, std::chrono::milliseconds(300));
    EXPECT_TRUE(plugin->enabled());
    ASSERT_TRUE(wait_for([&] { return read_text(log).find(kInhibit) != std::string::npos; })) << read_text(log);
    const auto before_off = std::chrono::steady_clock::now();
    if (c.destroy_while_asked) {
      plugin.reset();
    } else {
      plugin->set_enabled(false);
      EXPECT_FALSE(plugin->enabled());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before_off, std::chrono::milliseconds(300));
    // Past the late answer (1 s after the request): what the screen saver was told by then is all it hears.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wait_for([&] { return read_text(log) == c.log_at_end; });
    for (int i = 0; i < 40; ++i) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(read_text(log), c.log_at_end);
    if (plugin) {
      EXPECT_FALSE(plugin->facility().held());
    }
    plugin.reset();
    saver->stop();
  }
}

// A screen saver that refuses (a policy forbids inhibiting): the plug-in is off again once the refusal arrives,
// instead of answering "enabled" while nothing keeps the display awake, so that its user asks again later. Switching
// it off then tells the screen saver nothing; switching it on again asks once more, and a grant is then held.
TEST(DisplayWakelockTest, ARefusalTurnsThePluginOffAndTheNextSwitchAsksAgain) {
  core_app();
  SessionBus bus;
  ASSERT_TRUE(bus.start()) << "dbus-daemon (Debian's dbus package) did not start";
  struct Case {
    const char* mode;
    bool granted_on_second_ask;
  };
  const Case cases[] = {{"refuse", false}, {"refuse-once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto log = bus.dir / (std::string("calls-") + c.mode);
    auto saver = bus.screen_saver(log, c.mode);
    ASSERT_TRUE(saver) << "the screen saver service did not come up (python3-dbus, python3-gi)";
    {
      DisplayWakelockPlugin plugin;
      ASSERT_EQ(plugin.facility().name(), "org.freedesktop.ScreenSaver");
      plugin.set_enabled(true);
      EXPECT_TRUE(plugin.enabled()) << "asked, not answered yet";
      ASSERT_TRUE(wait_for([&] { return !plugin.enabled(); })) << "a refused wakelock still answers enabled";
      EXPECT_TRUE(plugin.facility().refused());
      EXPECT_FALSE(plugin.facility().held());
      plugin.set_enabled(false);
      EXPECT_FALSE(plugin.enabled());
      EXPECT_EQ(read_text(log), std::string("ready\n") + kInhibit);
      plugin.set_enabled(true);
      ASSERT_TRUE(wait_for([&] { return read_text(log).ends_with(std::string(kInhibit) + kInhibit); })) << read_text(log);
      if (c.granted_on_second_ask) {
        ASSERT_TRUE(wait_for([&] { return plugin.facility().held(); })) << read_text(log);
        EXPECT_TRUE(plugin.enabled());
        EXPECT_FALSE(plugin.facility().refused());
      } else {
        ASSERT_TRUE(wait_for([&] { return plugin.facility().refused(); })) << read_text(log);
        EXPECT_FALSE(plugin.enabled());
      }
    }  // going away: a held grant is given back, a refused one has nothing to give back
    const std::string end = std::string("ready\n") + kInhibit + kInhibit + (c.granted_on_second_ask ? "UnInhibit 42\n" : "");
    EXPECT_TRUE(wait_for([&] { return read_text(log) == end; })) << read_text(log);
    saver->stop();
  }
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
}  // namespace velmora::platform::ui_engine
