// The audio-input choosers against the stand-in core (whose audio inputs and loopback support the tests script):
// the entries and their default with and without loopback, where each chooser reads and stores its choice, and
// the connection manager's tip for a computer without inputs.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/models/audio_input.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

class AudioInputTest : public testing::SessionFixture {
 protected:
  std::unique_ptr<AudioInput> loaded(bool isCm, AudioInputUse use) {
    auto chooser = std::make_unique<AudioInput>(context, isCm, use);
    runtime::Task<void> loading = chooser->load();
    EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, loading));
    return chooser;
  }
  void choose(AudioInput& chooser, const std::string& entry) {
    runtime::Task<void> choosing = chooser.choose(entry);
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, choosing));
  }
};

TEST_F(AudioInputTest, TheDefaultEntryIsSystemSoundWithLoopbackAndIsStoredAsTheEmptyText) {
  struct Case {
    bool loopback;
    std::vector<std::string> entries;
    std::string defaultEntry;
  };
  const Case cases[] = {{true, {"System Sound", "Mic A", "Mic B"}, "System Sound"}, {false, {"Mic A", "Mic B"}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loopback ? "loopback" : "no loopback");
    backdoor->parlane_test_clear_scripts();
    backdoor->script("main_get_sound_inputs", {{"result", json::array({"Mic A", "Mic B"})}});
    backdoor->script("main_audio_support_loopback", {{"result", c.loopback}});
    auto chooser = loaded(false, AudioInputUse::voiceCall);
    EXPECT_EQ(chooser->entries(), c.entries);
    EXPECT_EQ(chooser->defaultEntry(), c.defaultEntry);
    EXPECT_EQ(chooser->selected(), c.defaultEntry) << "nothing chosen yet shows the default";
    EXPECT_FALSE(chooser->hidden());
    choose(*chooser, "Mic B");
    EXPECT_EQ(loaded(false, AudioInputUse::voiceCall)->selected(), "Mic B");
    choose(*chooser, c.defaultEntry);
    const json stored = backdoor->calls_of("set_voice_call_input_device");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back()["args"]["device"], "");
    EXPECT_EQ(stored.back()["args"]["isCm"], false);
    EXPECT_EQ(loaded(false, AudioInputUse::voiceCall)->selected(), c.defaultEntry);
  }
}

TEST_F(AudioInputTest, EachChooserKeepsItsOwnChoice) {
  backdoor->script("main_get_sound_inputs", {{"result", json::array({"Mic A", "Mic B"})}});
  auto settings = loaded(false, AudioInputUse::generalOption);
  auto call = loaded(false, AudioInputUse::voiceCall);
  auto cm = loaded(true, AudioInputUse::voiceCall);
  choose(*settings, "Mic A");
  choose(*cm, "Mic B");
  EXPECT_EQ(calls("main_set_option"), 1u);
  EXPECT_EQ(backdoor->calls_of("main_set_option")[0]["args"]["key"], "audio-input");
  EXPECT_EQ(backdoor->calls_of("set_voice_call_input_device")[0]["args"]["isCm"], true);
  EXPECT_EQ(loaded(false, AudioInputUse::generalOption)->selected(), "Mic A");
  EXPECT_EQ(loaded(true, AudioInputUse::generalOption)->selected(), "Mic A") << "the general option is one for both sides";
  EXPECT_EQ(loaded(false, AudioInputUse::voiceCall)->selected(), "");
  EXPECT_EQ(loaded(true, AudioInputUse::voiceCall)->selected(), "Mic B");
  // An input that went away shows as the default.
  backdoor->parlane_test_clear_scripts();
  backdoor->script("main_get_sound_inputs", {{"result", json::array({"Mic A"})}});
  EXPECT_EQ(loaded(true, AudioInputUse::voiceCall)->selected(), "");
}

TEST_F(AudioInputTest, NoInputsHideTheChooserAndTheConnectionManagerSaysWhy) {
  // The stand-in core has no audio devices.
  auto cm = loaded(true, AudioInputUse::voiceCall);
  EXPECT_TRUE(cm->hidden());
  EXPECT_EQ(cm->noInputTip(), "no_audio_input_device_tip");
  auto call = loaded(false, AudioInputUse::voiceCall);
  EXPECT_TRUE(call->hidden());
  EXPECT_EQ(call->noInputTip(), std::nullopt);
}

}  // namespace
}  // namespace velmora::ui::models
