// The keyboard-type question: never asked on this controller (a macOS one), whatever the peer and the stored type;
// the chooser, offscreen, stores a pressed type through the stand-in core and follows what the core holds, so a
// setter that reports the core kept another value leaves the marks on that value.

#include <gtest/gtest.h>

#include <QTest>
#include <utility>
#include <vector>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(KbLayoutQuestion, NeverAppliesOnThisController) {
  for (const char* peer : {"Mac OS", "Windows", "Linux", ""}) {
    EXPECT_EQ(getLocalPlatformForKBLayoutType(peer), "") << peer;
    for (const char* stored : {"", "ISO", "Not ISO", "other"}) {
      EXPECT_FALSE(kbLayoutChooserNeeded(getLocalPlatformForKBLayoutType(peer), stored)) << peer;
    }
  }
}

// Where a platform asks, the chooser comes until the core holds one of the two types.
TEST(KbLayoutQuestion, WhereAPlatformAsksOnlyAKnownTypeStopsTheChooser) {
  for (const auto& [stored, needed] : std::vector<std::pair<const char*, bool>>{
           {"", true}, {"other", true}, {"iso", true}, {"ISO", false}, {"Not ISO", false}}) {
    EXPECT_EQ(kbLayoutChooserNeeded("Linux", stored), needed) << stored;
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

// The chooser dialog on the session's dialogs: its title, sizes by mode, one "Close" button and Escape closing it,
// at most 500 wide; a choice stores the type through the stand-in core and the dialog's marks follow its answer.
TEST_F(KbLayoutChooserTest, TheDialogStoresAChoiceShowsTheCoresTypeAndClosesByButtonOrEscape) {
  start("123456789");
  runtime::Observable<std::string> state{impl->getLocalKbLayoutType().value_or("")};
  auto deps = [&](bool product) {
    KbLayoutDialogDeps d;
    d.core = impl.get();
    d.state = &state;
    d.product = product;
    d.translate = [](const std::string& key) { return key; };
    d.run = [this](runtime::Task<void> task) { context.run(std::move(task)); };
    return d;
  };
  auto marks = [&]() {
    std::vector<std::pair<std::string, bool>> out;
    common::visit_nodes(*top(), [&](const common::Node& node) {
      if (const auto* radio = std::get_if<common::RadioNode>(&node.v)) out.emplace_back(radio->label, radio->selected);
    });
    return out;
  };
  auto content_size = [&]() {
    const auto& box = std::get<common::BoxNode>(top()->content.v);
    return std::pair{*box.width, *box.height};
  };
  for (const bool product : {false, true}) {
    runtime::Task<void> shown = showKBLayoutTypeChooser("Linux", ffi->dialogManager(), deps(product));
    context.run(std::move(shown));
    run_all();
    ASSERT_NE(top(), nullptr);
    EXPECT_EQ(common::shown_texts(*top()).front(), "Select local keyboard type (Linux)");
    const std::pair<double, double> expected_size = product ? std::pair{460.0, 270.0} : std::pair{360.0, 200.0};
    EXPECT_EQ(content_size(), expected_size);
    EXPECT_EQ(top()->max_width, 500);
    ASSERT_NE(common::find_button(*top(), "Close"), nullptr);
    if (product) {
      // The product's cards: each type with what tells them apart.
      std::vector<std::pair<std::string, std::string>> notes;
      common::visit_nodes(*top(), [&](const common::Node& node) {
        if (const auto* radio = std::get_if<common::RadioNode>(&node.v)) notes.emplace_back(radio->label, radio->note);
      });
      const std::vector<std::pair<std::string, std::string>> cards = {{"ISO", "左 Shift 较短"}, {"Not ISO", "左 Shift 较长"}};
      EXPECT_EQ(notes, cards);
      EXPECT_TRUE(ffi->dialogManager().top()->key_event(common::kKeyEscape, true));
    } else {
      const auto expected = std::vector<std::pair<std::string, bool>>{{"ISO", false}, {"Not ISO", false}};
      EXPECT_EQ(marks(), expected);
      // Choose "Not ISO": the core holds it, and the dialog shows it chosen.
      std::function<void()> choose;
      common::visit_nodes(*top(), [&](const common::Node& node) {
        const auto* radio = std::get_if<common::RadioNode>(&node.v);
        if (radio != nullptr && radio->label == "Not ISO") choose = radio->on_selected;
      });
      ASSERT_TRUE(choose);
      choose();
      run_all();
      EXPECT_EQ(impl->getLocalKbLayoutType().value_or(""), "Not ISO");
      EXPECT_EQ(state.get(), "Not ISO");
      const auto after = std::vector<std::pair<std::string, bool>>{{"ISO", false}, {"Not ISO", true}};
      EXPECT_EQ(marks(), after);
      auto close = common::find_button(*top(), "Close")->on_pressed;
      close();
    }
    run_all();
    EXPECT_EQ(top(), nullptr) << (product ? "Escape" : "Close") << " closes the dialog";
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
