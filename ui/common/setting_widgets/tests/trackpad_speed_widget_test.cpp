// The trackpad speed control, offscreen: what typing, Enter and the slider do to the speed, the field and the
// settled value; the display tab's row against the stand-in core's stored default.
#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

using namespace std::chrono_literals;

struct Harness {
  runtime::ManualScheduler scheduler;
  std::shared_ptr<int> speed = std::make_shared<int>(100);
  std::vector<int> settled;
  std::unique_ptr<TrackpadSpeedWidget> widget;

  explicit Harness(TrackpadSpeedSpec spec = {}) {
    spec.speed = speed;
    spec.compact = true;
    if (!spec.onSettled) spec.onSettled = [this](int n) { settled.push_back(n); };
    widget = std::make_unique<TrackpadSpeedWidget>(&scheduler, std::move(spec));
    widget->show();
  }
  void type(const QString& text) {
    widget->field()->selectAll();
    QTest::keyClick(widget->field(), Qt::Key_Backspace);
    QTest::keyClicks(widget->field(), text);
  }
  void enter() { QTest::keyClick(widget->field(), Qt::Key_Return); }
};

class TrackpadSpeedTest : public testing_qt::WithQtApp, public ::testing::Test {};

TEST(TrackpadSpeedRules, StoredTextsReadAsAWholeNumberInRangeOrTheDefault) {
  const std::vector<std::pair<std::string, int>> cases{
      {"", 100},   {"250", 250},  {"10", 10},     {"1000", 1000},   {"9", 100},       {"1001", 100},
      {"-50", 100}, {"abc", 100}, {"250.0", 100}, {" 250", 100},    {"250x", 100},    {"+250", 100},
      {"99999999999999999999", 100}};
  for (const auto& [text, want] : cases) EXPECT_EQ(stored_trackpad_speed(text), want) << '"' << text << '"';
}

// Typing moves the slider only for a whole number in range and never settles; Enter limits to the range, writes
// the limited speed back into the field and settles it a second later (non-numbers change nothing).
TEST_F(TrackpadSpeedTest, TypedAndSubmittedTextsSetTheSpeedByTheirRules) {
  struct Case {
    QString typed;
    int speed_after_typing;  // each keystroke is an edit: the last whole prefix in range counts ("500" of "5000")
    int speed_after_enter;
    QString field_after_enter;
    bool settles;
  };
  const std::vector<Case> cases{
      {"250", 250, 250, "250", true},   {"5", 100, 10, "10", true},        {"5000", 500, 1000, "1000", true},
      {"10", 10, 10, "10", true},       {"1000", 1000, 1000, "1000", true}, {"-20", 100, 10, "10", true},
      {"abc", 100, 100, "abc", false},  {"12.5", 12, 12, "12.5", false},  {"100", 100, 100, "100", false},
      {"255", 255, 255, "255", true},
  };
  for (const Case& c : cases) {
    Harness h;
    h.type(c.typed);
    EXPECT_EQ(*h.speed, c.speed_after_typing) << c.typed.toStdString();
    EXPECT_EQ(h.widget->slider()->value(), c.speed_after_typing) << c.typed.toStdString();
    EXPECT_EQ(h.widget->field()->text(), c.typed) << "typing leaves the text as typed";
    h.scheduler.advance(2s);
    EXPECT_TRUE(h.settled.empty()) << c.typed.toStdString() << ": typing alone stores nothing";
    h.enter();
    EXPECT_EQ(*h.speed, c.speed_after_enter) << c.typed.toStdString();
    EXPECT_EQ(h.widget->field()->text(), c.field_after_enter) << c.typed.toStdString();
    h.scheduler.advance(999ms);
    EXPECT_TRUE(h.settled.empty()) << c.typed.toStdString() << ": not before the second is over";
    h.scheduler.advance(1ms);
    EXPECT_EQ(h.settled, c.settles ? std::vector<int>{c.speed_after_enter} : std::vector<int>{})
        << c.typed.toStdString();
  }
}

// The slider lands on the stops of 10 and the field follows; a drag away and back inside the pause delivers the
// last speed once, a second after the last move.
TEST_F(TrackpadSpeedTest, SliderMovesSettleOnceAfterThePause) {
  struct Case {
    std::vector<int> moves;
    int speed;
    std::vector<int> settled;
  };
  const std::vector<Case> cases{
      {{300}, 300, {300}},           {{300, 100}, 100, {100}}, {{304}, 300, {300}},
      {{306}, 310, {310}},           {{10}, 10, {10}},         {{1000}, 1000, {1000}},
      {{500, 520, 540}, 540, {540}},
  };
  for (const Case& c : cases) {
    Harness h;
    for (int v : c.moves) {
      h.widget->slider()->setValue(v);
      h.scheduler.advance(400ms);
    }
    EXPECT_EQ(*h.speed, c.speed);
    EXPECT_EQ(h.widget->field()->text(), QString::number(c.speed));
    EXPECT_EQ(h.widget->slider()->value(), c.speed);
    h.scheduler.advance(599ms);
    EXPECT_TRUE(h.settled.empty());
    h.scheduler.advance(1ms);
    EXPECT_EQ(h.settled, c.settled);
    h.scheduler.advance(5s);
    EXPECT_EQ(h.settled, c.settled) << "delivered once";
  }
}

// Keyboard steps of the slider move by 10.
TEST_F(TrackpadSpeedTest, ArrowKeysStepTheSliderByTen) {
  Harness h;
  h.widget->slider()->setFocus();
  QTest::keyClick(h.widget->slider(), Qt::Key_Right);
  EXPECT_EQ(*h.speed, 110);
  QTest::keyClick(h.widget->slider(), Qt::Key_Left);
  QTest::keyClick(h.widget->slider(), Qt::Key_Left);
  EXPECT_EQ(*h.speed, 90);
}

// A speed still in its pause when the control goes (a tab rebuilt) is delivered then, not lost; none twice.
TEST_F(TrackpadSpeedTest, AControlEndingInsideThePauseStillDeliversItsSpeed) {
  Harness h;
  h.widget->slider()->setValue(420);
  h.widget.reset();
  EXPECT_EQ(h.settled, std::vector<int>{420});
  EXPECT_EQ(h.scheduler.timer_count(), 0u);
  h.scheduler.advance(2s);
  EXPECT_EQ(h.settled, std::vector<int>{420});

  Harness done;
  done.widget->slider()->setValue(420);
  done.scheduler.advance(1s);
  done.widget.reset();
  EXPECT_EQ(done.settled, std::vector<int>{420}) << "already delivered: not again at the end";
}

// With its own text handlers the control leaves Enter to the caller, and reports every edit and slider change.
TEST_F(TrackpadSpeedTest, CallerHandlersTakeEnterAndSeeEveryText) {
  std::vector<std::string> changed;
  std::vector<std::string> submitted;
  TrackpadSpeedSpec spec;
  spec.onTextChanged = [&](const std::string& t) { changed.push_back(t); };
  spec.onTextSubmitted = [&](const std::string& t) { submitted.push_back(t); };
  Harness h(std::move(spec));
  h.type("5");
  h.enter();
  EXPECT_EQ(*h.speed, 100) << "Enter is the caller's";
  EXPECT_EQ(submitted, std::vector<std::string>{"5"});
  h.widget->slider()->setValue(200);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), "200");
  EXPECT_EQ(changed.front(), "") << "the cleared field is an edit too";

  // A text handler without a submit handler: Enter does nothing of its own either.
  TrackpadSpeedSpec only_changes;
  only_changes.onTextChanged = [](const std::string&) {};
  Harness g(std::move(only_changes));
  g.type("5");
  g.enter();
  EXPECT_EQ(*g.speed, 100);
  EXPECT_EQ(g.widget->field()->text(), "5");
}

TEST_F(TrackpadSpeedTest, TheHighlightFlowsOnlyWhenAskedAndMotionIsNotReduced) {
  struct Case {
    bool animate;
    bool reduce;
    bool flowing;
  };
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    TrackpadSpeedSpec spec;
    spec.animateTrack = c.animate;
    spec.reduceMotion = c.reduce;
    Harness h(std::move(spec));
    EXPECT_EQ(h.widget->flowing(), c.flowing) << c.animate << c.reduce;
    h.widget->grab();  // paints the track either way
  }
}

}  // namespace
}  // namespace velmora::ui::common::setting_widgets
