// The keyboard-type question: never asked on this controller (a macOS one), whatever the peer and the stored type;
// the chooser, offscreen, stores a pressed type through the stand-in core and follows what the core holds, so a
// setter that reports the core kept another value leaves the marks on that value.

#include <gtest/gtest.h>

#include <QTest>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(KbLayoutQuestion, NeverAppliesOnThisController) {
  for (const char* peer : {"Mac OS", "Windows", "Linux", ""}) {
    EXPECT_EQ(getLocalPlatformForKBLayoutType(peer), "") << peer;
    for (const char* stored : {"", "ISO", "Not ISO", "other"}) EXPECT_FALSE(kbLayoutChooserNeeded(peer, stored)) << peer;
  }
}

class KbLayoutChooserTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    SessionFixture::SetUp();
  }
  void run_all() {
    for (int i = 0; i < 5; ++i) settle();
  }
};

TEST_F(KbLayoutChooserTest, APressStoresTheTypeAndTheMarksFollowTheCore) {
  runtime::Observable<std::string> state{impl->getLocalKbLayoutType().value_or("")};
  EXPECT_EQ(state.get(), "");
  bool refuse = false;
  KbLayoutTypeChooser chooser(
      state, 360, 200,
      [&](std::string type) -> runtime::Task<bool> {
        if (refuse) type = "Not ISO";  // the core ends up holding another value than the one pressed
        runtime::Task<bool> storing = storeKbLayoutType(*impl, state, type);
        const bool held = co_await storing;
        co_return refuse ? false : held;
      },
      [this](runtime::Task<void> task) { context.run(std::move(task)); });
  EXPECT_FALSE(chooser.mark(kKbLayoutIso)->isChecked());
  EXPECT_FALSE(chooser.mark(kKbLayoutNotIso)->isChecked());

  QTest::mouseClick(chooser.picture(kKbLayoutIso), Qt::LeftButton);
  run_all();
  EXPECT_EQ(impl->getLocalKbLayoutType().value_or(""), "ISO");
  EXPECT_EQ(state.get(), "ISO");
  EXPECT_TRUE(chooser.mark(kKbLayoutIso)->isChecked());
  EXPECT_TRUE(chooser.picture(kKbLayoutIso)->isChecked());
  EXPECT_FALSE(chooser.mark(kKbLayoutNotIso)->isChecked());

  // The core keeps "Not ISO" although "ISO" was pressed: the marks show "Not ISO".
  refuse = true;
  QTest::mouseClick(chooser.mark(kKbLayoutIso), Qt::LeftButton, Qt::NoModifier, QPoint(6, chooser.mark(kKbLayoutIso)->height() / 2));
  run_all();
  EXPECT_EQ(state.get(), "Not ISO");
  EXPECT_TRUE(chooser.mark(kKbLayoutNotIso)->isChecked());
  EXPECT_FALSE(chooser.mark(kKbLayoutIso)->isChecked());
  EXPECT_FALSE(chooser.picture(kKbLayoutIso)->isChecked());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
