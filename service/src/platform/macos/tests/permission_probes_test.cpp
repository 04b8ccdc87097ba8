// The permission probes on the display-system stand-in: screen recording by the newer check or by the window list,
// accessibility, the permission status read back by Python's json, prompts only when asked for, and the capture
// check's 750 ms limit.
#include "service/platform_macos/permission_probes.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "service_sandbox.hpp"
#include "stand_in_machine.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::platform_macos {
namespace {

using namespace std::chrono_literals;
using service::testing::display_entry;
using service::testing::mode_entry;

class PermissionProbes : public service::testing::ServiceSandbox, public service::testing::StandInState {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    set_up_machine();
    add_display(display_entry(1, nlohmann::json::array({mode_entry(1, 1440, 900, 1440, 900)}), 1));
  }
  void TearDown() override {
    tear_down_machine();
    ServiceSandbox::TearDown();
  }
  // Merges into the existing permissions, so grants made earlier in a test stay in force unless
  // they are named again.
  void grants(const nlohmann::json& changes) {
    change([&](nlohmann::json& s) { s["permissions"].update(changes); });
  }
  // The window number is derived from the pid, 700 giving 7000, so windows of different processes
  // do not collide. A null name leaves the field out, as for a window whose title cannot be seen.
  static nlohmann::json window(std::int64_t pid, const char* name) {
    nlohmann::json entry = {{"number", pid * 10}, {"pid", pid}, {"layer", 0}, {"alpha", 1.0},
                            {"bounds", {{"X", 0}, {"Y", 0}, {"Width", 100}, {"Height", 100}}}};
    if (name) entry["name"] = name;
    return entry;
  }
  // Replaces both lists completely, so no window or application from an earlier case carries over.
  void machine(nlohmann::json windows, nlohmann::json applications) {
    change([&](nlohmann::json& s) {
      s["windows"] = std::move(windows);
      s["applications"] = std::move(applications);
    });
  }
  // The state has no prompts entry until something is recorded, so a missing key is read as an
  // empty list.
  nlohmann::json prompts() {
    auto now = state();
    return now.contains("prompts") ? now["prompts"] : nlohmann::json::array();
  }
};

TEST_F(PermissionProbes, ScreenRecordingByTheNewerCheckOrTheWindowList) {
  const std::int64_t own = ::getpid();
  // A window of another application that would say "allowed": the newer check does not look at it.
  machine(nlohmann::json::array({window(700, "Notes")}),
          nlohmann::json::array({{{"pid", 700}, {"executable", "/Applications/Notes.app/Contents/MacOS/Notes"}}}));
  // The window set up above would give true by the window list, so the false expected here shows
  // that the newer check alone decides on this system version.
  grants({{"os_major", 14}, {"screen_capture", false}});
  EXPECT_FALSE(screen_recording_allowed(false));
  grants({{"screen_capture", true}});
  EXPECT_TRUE(screen_recording_allowed(false));

  // Older systems: the first named window of another running application that is not the Dock.
  grants({{"os_major", 10}, {"screen_capture", false}});
  // The same window now gives true although screen_capture is false, because version 10 uses the
  // window list.
  EXPECT_TRUE(screen_recording_allowed(false));
  struct Case {
    const char* name;
    nlohmann::json windows, applications;
    bool allowed;
  };
  const nlohmann::json dock = {{"pid", 80}, {"executable", "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock"}};
  // Each of the first four cases breaks one condition: a visible name, an owner other than this
  // process and the Dock, a running owner, and a usable executable name. The last puts a Dock
  // window and an unnamed one ahead of a valid one, so a probe that gave up at the first
  // unsuitable window would fail.
  const Case cases[] = {
      {"no window has a name", nlohmann::json::array({window(700, nullptr)}),
       nlohmann::json::array({{{"pid", 700}, {"executable", "/x/Notes"}}}), false},
      {"own windows and the Dock", nlohmann::json::array({window(own, "Mine"), window(80, "Dock")}),
       nlohmann::json::array({dock, {{"pid", own}, {"executable", "/x/service"}}}), false},
      {"an owner that is not running", nlohmann::json::array({window(701, "Gone")}), nlohmann::json::array(), false},
      {"an executable without a last component", nlohmann::json::array({window(702, "Odd")}),
       nlohmann::json::array({{{"pid", 702}, {"executable", "/"}}}), false},
      {"skipped ones, then one that counts",
       nlohmann::json::array({window(80, "Dock"), window(700, nullptr), window(703, "Mail")}),
       nlohmann::json::array({dock, {{"pid", 703}, {"executable", "/x/Mail"}}}), true},
  };
  // os_major is still 10 from above, so each case goes through the window list.
  for (const auto& c : cases) {
    machine(c.windows, c.applications);
    EXPECT_EQ(screen_recording_allowed(false), c.allowed) << c.name;
  }
  EXPECT_EQ(prompts(), nlohmann::json::array());  // nothing asked without the prompt flag
}

// Both probes run first without and then with the prompt flag. The recorded kinds show that the
// first pair asked for nothing and that the second pair asked once each, in call order.
TEST_F(PermissionProbes, PromptsOnlyWhenAskedFor) {
  grants({{"os_major", 14}, {"screen_capture", false}, {"accessibility", false}});
  EXPECT_FALSE(screen_recording_allowed(false));
  EXPECT_FALSE(accessibility_trusted(false));
  EXPECT_EQ(prompts(), nlohmann::json::array());
  EXPECT_FALSE(screen_recording_allowed(true));
  EXPECT_FALSE(accessibility_trusted(true));
  std::vector<std::string> kinds;
  for (const auto& prompt : prompts()) kinds.push_back(prompt["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"screen_capture", "accessibility"}));
  // With access granted, the flag adds no further prompt: the count stays at the two recorded
  // before.
  grants({{"accessibility", true}});
  EXPECT_TRUE(accessibility_trusted(true));
  EXPECT_EQ(prompts().size(), 2u);
}

// Python parses the text and writes it again with sorted keys and no spaces; equality with the
// input fixes the exact format as well as the values. The test also pins how raw values are
// reported: input_monitoring 0 and audio 3 both come out as True.
TEST_F(PermissionProbes, StatusReadByPython) {
  grants({{"screen_capture", true}, {"accessibility", false}, {"input_monitoring", 0}, {"audio", 3}});
  const std::string text = permission_status_json();
  auto checked = velmora::testing::run_python(
      "import json,sys\n"
      "text=sys.stdin.read()\n"
      "s=json.loads(text)\n"
      "assert text == json.dumps(s, sort_keys=True, separators=(',', ':')), text\n"
      "print(sorted(s), s['pid'], s['screen'], s['accessibility'], s['input'], s['microphone'], s['installed'])",
      {}, text);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "['accessibility', 'input', 'installed', 'microphone', 'pid', 'screen'] " +
                             std::to_string(::getpid()) + " True False True True False\n");
  // Reading the status must not ask the user for anything, even though accessibility is denied
  // here.
  EXPECT_EQ(prompts(), nlohmann::json::array());
}

TEST_F(PermissionProbes, CaptureCheck) {
  // The main display delivers its first frame: captured.
  EXPECT_TRUE(main_display_capture_probe());
  EXPECT_TRUE(velmora::testing::run_coro(capture_check(velmora::async::real_clock())));
  // Permission is still granted at this point, so the false result comes from the missing frames.
  set_fault(1, "no_frames");
  EXPECT_FALSE(main_display_capture_probe());  // within about 450 ms
  grants({{"screen_capture", false}});
  EXPECT_FALSE(main_display_capture_probe());

  // A probe that does not answer within 750 ms counts as false; it finishes on its own later.
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  clock.attach(io);
  std::promise<void> release;
  // A shared future can be copied, which lets the probe's lambda hold its own copy.
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto start = clock.now();
  const bool captured = velmora::testing::run_coro(
      io, capture_check(clock, [released, &finished] {
        released.wait();
        finished = true;
        return true;
      }),
      {.when_idle = velmora::testing::advance_when_idle(clock)});
  EXPECT_FALSE(captured);
  EXPECT_EQ(clock.now() - start, 750ms);
  // Released only after the checks above, so the probe is certain to be still blocked when the
  // limit passes.
  release.set_value();
  // The probe writes to finished by reference, so the test waits for it, in up to 1000 sleeps of 1
  // ms, before that variable goes out of scope.
  for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished);
  clock.detach(io);
}

}  // namespace
}  // namespace service::platform_macos
