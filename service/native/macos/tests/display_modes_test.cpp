// The display-mode functions against the stand-in's displays: the choice of a mode, the chain of changes that
// keeps the first mode, restore and its codes, and the mode list with capacity.
#include <array>

#include "service/macos/exports.hpp"
#include "stand_in_machine.hpp"

namespace service::macos {
namespace {

using service::testing::display_entry;
using service::testing::mode_entry;

class DisplayModes : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    // Display 7: 1512x982 at HiDPI (the start), 1920x1080 in a HiDPI and a plain variant, 1600x900, a mode of
    // another depth and refresh rate of 1920x1080, a mode unusable for the desktop and a duplicate low-resolution
    // mode.
    auto modes = nlohmann::json::array({
        mode_entry(1, 1512, 982, 3024, 1964),
        mode_entry(2, 1920, 1080, 3840, 2160, 30.0, "--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB"),
        mode_entry(3, 1920, 1080, 1920, 1080),
        mode_entry(4, 1600, 900, 3200, 1800),
        mode_entry(5, 800, 600, 800, 600),
        mode_entry(6, 756, 491, 756, 491),
    });
    modes[4]["usable"] = false;
    modes[5]["duplicate"] = true;
    add_display(display_entry(7, modes, 1));
  }
  void TearDown() override {
    VelmoraMacForgetMode(7);
    StandInMachine::TearDown();
  }
  int current() { return state()["displays"][0]["current"].get<int>(); }
};

TEST_F(DisplayModes, ListsCountsAndTheCurrentSize) {
  std::int32_t count = -1;
  ASSERT_TRUE(MacGetModeNum(7, &count));
  EXPECT_EQ(count, 6);  // duplicates included, unusable included
  std::array<std::uint32_t, 8> widths{}, heights{};
  std::array<std::uint8_t, 8> hidpi{};
  std::uint32_t filled = 99;
  ASSERT_TRUE(VelmoraMacGetModes(7, widths.data(), heights.data(), hidpi.data(), 8, &filled));
  ASSERT_EQ(filled, 5u);  // the unusable mode is left out, the duplicate is not
  EXPECT_EQ((std::array<std::uint32_t, 5>{widths[0], widths[1], widths[2], widths[3], widths[4]}),
            (std::array<std::uint32_t, 5>{1512, 1920, 1920, 1600, 756}));
  EXPECT_EQ((std::array<std::uint8_t, 5>{hidpi[0], hidpi[1], hidpi[2], hidpi[3], hidpi[4]}),
            (std::array<std::uint8_t, 5>{1, 1, 0, 1, 0}));
  ASSERT_TRUE(VelmoraMacGetModes(7, widths.data(), heights.data(), hidpi.data(), 2, &filled));
  EXPECT_EQ(filled, 2u);
  ASSERT_TRUE(VelmoraMacGetModes(7, widths.data(), heights.data(), hidpi.data(), 0, &filled));
  EXPECT_EQ(filled, 0u);
  std::int32_t width = 0, height = 0;
  ASSERT_TRUE(MacGetMode(7, &width, &height));
  EXPECT_EQ(std::pair(width, height), std::pair(1512, 982));
  set_fault(7, "modes_unreadable");
  filled = 99;
  EXPECT_FALSE(MacGetModeNum(7, &count));
  EXPECT_FALSE(VelmoraMacGetModes(7, widths.data(), heights.data(), hidpi.data(), 8, &filled));
  EXPECT_EQ(filled, 99u);  // written only on success
  EXPECT_FALSE(MacGetMode(99, &width, &height));
}

TEST_F(DisplayModes, ChoiceWeighsRefreshThenDepthThenHidpi) {
  // The HiDPI 1920x1080 differs in depth and refresh rate; the plain one matches both (2 + 4 > 1).
  ASSERT_TRUE(VelmoraMacSetMode(7, 1920, 1080));
  EXPECT_EQ(current(), 3);
  // With the start mode at 30 Hz and 30-bit, the HiDPI variant matches both as well and wins by its HiDPI point.
  VelmoraMacForgetMode(7);
  change([&](nlohmann::json& s) {
    auto& modes = display_in(s, 7)["modes"];
    modes[0]["refresh"] = 30.0;
    modes[0]["encoding"] = "--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB";
    display_in(s, 7)["current"] = 1;
  });
  ASSERT_TRUE(VelmoraMacSetMode(7, 1920, 1080));
  EXPECT_EQ(current(), 2);
  // No usable mode of that size: false, nothing changes, the memory stays.
  EXPECT_FALSE(VelmoraMacSetMode(7, 800, 600));
  EXPECT_FALSE(VelmoraMacSetMode(7, 1234, 567));
  EXPECT_EQ(current(), 2);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);
  EXPECT_EQ(current(), 1);
}

TEST_F(DisplayModes, AChainOfChangesRestoresTheFirstMode) {
  ASSERT_TRUE(VelmoraMacSetMode(7, 1920, 1080));
  ASSERT_TRUE(VelmoraMacSetMode(7, 1600, 900));
  EXPECT_EQ(current(), 4);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);
  EXPECT_EQ(current(), 1);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);  // nothing remembered any more
}

TEST_F(DisplayModes, RestoreCodes) {
  // Changed by someone else after the set: 2, the record goes and the display is not touched.
  ASSERT_TRUE(VelmoraMacSetMode(7, 1920, 1080));
  set_display(7, "current", 4);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 2);
  EXPECT_EQ(current(), 4);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);

  // Back in the first mode by other means: 0 and the record goes.
  set_display(7, "current", 1);
  ASSERT_TRUE(VelmoraMacSetMode(7, 1600, 900));
  set_display(7, "current", 1);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);

  // Offline: 1 and the record stays; back online the restore succeeds.
  ASSERT_TRUE(VelmoraMacSetMode(7, 1600, 900));
  set_display(7, "online", false);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 1);
  set_display(7, "online", true);
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);
  EXPECT_EQ(current(), 1);

  // Another display under the same id (another UUID): a new chain starts, and a restore of the old one gives 2.
  ASSERT_TRUE(VelmoraMacSetMode(7, 1600, 900));
  set_display(7, "uuid", "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(VelmoraMacRestoreMode(7), 2);

  // A reconfiguration that fails or does not take: 1, the record stays.
  set_display(7, "current", 1);
  ASSERT_TRUE(VelmoraMacSetMode(7, 1600, 900));
  set_fault(7, "complete_fails");
  EXPECT_EQ(VelmoraMacRestoreMode(7), 1);
  set_display(7, "faults", nlohmann::json::array({"mode_does_not_take"}));
  EXPECT_EQ(VelmoraMacRestoreMode(7), 1);
  set_display(7, "faults", nlohmann::json::array());
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);
}

TEST_F(DisplayModes, ASetThatFailsChangesNothingAndRemembersNothing) {
  struct Case {
    const char* fault;
    bool machine_wide;
  };
  const Case cases[] = {{"begin_configuration_fails", true}, {"configure_fails", false}, {"complete_fails", false}};
  for (const auto& c : cases) {
    if (c.machine_wide) {
      change([&](nlohmann::json& s) { s["faults"] = {c.fault}; });
    } else {
      set_fault(7, c.fault);
    }
    EXPECT_FALSE(VelmoraMacSetMode(7, 1600, 900)) << c.fault;
    EXPECT_EQ(current(), 1) << c.fault;
    change([](nlohmann::json& s) { s["faults"] = nlohmann::json::array(); });
    set_display(7, "faults", nlohmann::json::array());
    EXPECT_EQ(VelmoraMacRestoreMode(7), 0) << c.fault;  // nothing was remembered
  }
  // No usable mode of that size, an offline or unknown display.
  EXPECT_FALSE(VelmoraMacSetMode(7, 800, 600));
  EXPECT_FALSE(VelmoraMacSetMode(8, 1600, 900));
  set_display(7, "online", false);
  EXPECT_FALSE(VelmoraMacSetMode(7, 1600, 900));
}

TEST_F(DisplayModes, ForgetDropsTheMemoryWithoutTouchingTheDisplay) {
  ASSERT_TRUE(VelmoraMacSetMode(7, 1600, 900));
  VelmoraMacForgetMode(7);
  VelmoraMacForgetMode(7);  // nothing remembered: nothing happens
  EXPECT_EQ(VelmoraMacRestoreMode(7), 0);
  EXPECT_EQ(current(), 4);
}

TEST_F(DisplayModes, PermissionChecksAndScale) {
  EXPECT_TRUE(CanUseNewApiForScreenCaptureCheck());
  EXPECT_TRUE(VelmoraAudioAuthorized());
  EXPECT_TRUE(IsCanScreenRecording(true));
  EXPECT_TRUE(InputMonitoringAuthStatus(true));
  set_display(7, "scale", 2.0);
  EXPECT_EQ(BackingScaleFactor(7), 2.0f);
  EXPECT_EQ(BackingScaleFactor(8), 1.0f);
  struct Case {
    nlohmann::json permissions;
    bool screen, input;
    std::vector<std::string> prompts;  // after the prompting calls
  };
  const Case cases[] = {
      {{{"screen_capture", false}, {"input_monitoring", 2}, {"os_major", 14}}, false, false,
       {"screen_capture", "input_monitoring"}},
      {{{"screen_capture", false}, {"input_monitoring", 1}, {"os_major", 10}}, false, false,
       {"screen_capture", "open_url:x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"}},
      {{{"input_monitoring", 1}, {"appkit", 1893.9}}, false, true, {"screen_capture"}},  // before input monitoring
  };
  for (const auto& c : cases) {
    change([&](nlohmann::json& s) {
      s["permissions"] = c.permissions;
      s["prompts"] = nlohmann::json::array();
    });
    // Without the prompt flag nothing asks the user.
    EXPECT_EQ(IsCanScreenRecording(false), c.screen);
    EXPECT_EQ(InputMonitoringAuthStatus(false), c.input);
    EXPECT_TRUE(state()["prompts"].empty());
    EXPECT_EQ(IsCanScreenRecording(true), c.screen);
    EXPECT_EQ(InputMonitoringAuthStatus(true), c.input);
    std::vector<std::string> prompts;
    const nlohmann::json now = state();
    for (const auto& p : now["prompts"]) prompts.push_back(p["kind"]);
    EXPECT_EQ(prompts, c.prompts) << c.permissions.dump();
  }
  EXPECT_FALSE(CanUseNewApiForScreenCaptureCheck());  // no version known
  change([&](nlohmann::json& s) { s["permissions"]["os_major"] = 10; });
  EXPECT_FALSE(CanUseNewApiForScreenCaptureCheck());
  EXPECT_FALSE(VelmoraAudioAuthorized());
}

}  // namespace
}  // namespace service::macos
