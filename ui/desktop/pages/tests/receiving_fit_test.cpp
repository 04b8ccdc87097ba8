// The product receiving window's height fit on the manual clock: a burst of reports makes one fit with the last
// heights, the window is clamped to the screen it overlaps most, small changes leave it alone, and a newer report,
// an inactive card or the card's end makes an older fit do nothing.

#include <gtest/gtest.h>

#include "velmora/ui/desktop/pages/receiving_fit.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using namespace std::chrono_literals;

struct FakeWindow {
  bool active = true;
  int inner = 460;
  std::optional<QRect> bounds = QRect(980, 0, 300, 490);
  std::vector<QRect> screens;
  std::vector<QRect> set;
  std::vector<std::string> debug;

  FakeWindow() { screens.push_back(QRect(0, 0, 1280, 720)); }

  ReceivingWindowHooks hooks() {
    ReceivingWindowHooks h;
    h.shownAndActive = [this] { return active; };
    h.innerHeight = [this] { return inner; };
    h.bounds = [this] { return bounds; };
    h.screens = [this] { return screens; };
    h.setBounds = [this](QRect frame) {
      set.push_back(frame);
      bounds = frame;
    };
    h.debug = [this](const std::string& line) { debug.push_back(line); };
    return h;
  }
};

TEST(ReceivingHeightFit, ABurstOfReportsMakesOneFitWithTheLastHeights) {
  runtime::ManualScheduler scheduler;
  FakeWindow window;
  ReceivingHeightFit fit(scheduler, window.hooks());
  fit.schedule(300, 460);
  scheduler.advance(30ms);
  fit.schedule(350, 460);
  scheduler.advance(59ms);
  EXPECT_TRUE(window.set.empty()) << "the second report restarted the 60 ms wait";
  scheduler.advance(1ms);
  // chrome 490 - 460 = 30; wanted = 350 + 460 - 460 + 30.
  ASSERT_EQ(window.set.size(), 1u);
  EXPECT_EQ(window.set[0], QRect(980, 0, 300, 380));
  EXPECT_EQ(fit.chromeHeight(), 30.0);
  scheduler.advance(1s);
  EXPECT_EQ(window.set.size(), 1u);
}

TEST(ReceivingHeightFit, TheWindowIsFittedToTheScreenItOverlapsMost) {
  struct Case {
    const char* what;
    QRect bounds;
    std::vector<QRect> screens;
    double content;
    std::optional<QRect> expected;  // none: the window is left alone
  };
  const QRect left(0, 0, 1280, 720);
  const QRect right(1280, 100, 1280, 500);
  const std::vector<Case> cases = {
      {"taller than the area: the area's height at its top", QRect(980, 50, 300, 490), {left}, 2000,
       QRect(980, 0, 300, 720)},
      {"near the bottom: moved up just enough", QRect(980, 600, 300, 100), {left}, 400, QRect(980, 320, 300, 400)},
      {"overlapping more of the second screen", QRect(1200, 150, 300, 400), {left, right}, 500,
       QRect(1200, 100, 300, 500)},
      {"less than 1 of change: untouched", QRect(980, 0, 300, 490), {left}, 490, std::nullopt},
      {"no screen listed: nothing", QRect(980, 0, 300, 490), {}, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    runtime::ManualScheduler scheduler;
    FakeWindow window;
    window.bounds = c.bounds;
    window.inner = c.bounds.height();  // no chrome
    window.screens = c.screens;
    ReceivingHeightFit fit(scheduler, window.hooks());
    fit.schedule(c.content, c.bounds.height());
    scheduler.advance(100ms);
    if (c.expected) {
      ASSERT_EQ(window.set.size(), 1u) << c.what;
      EXPECT_EQ(window.set[0], *c.expected) << c.what;
    } else {
      EXPECT_TRUE(window.set.empty()) << c.what;
    }
  }
}

TEST(ReceivingHeightFit, ChromeIsMeasuredOnceAndClamped) {
  runtime::ManualScheduler scheduler;
  FakeWindow window;
  window.inner = 300;  // 190 of frame around the content: more than any title bar, clamped to 80
  ReceivingHeightFit fit(scheduler, window.hooks());
  fit.schedule(200, 300);
  scheduler.advance(60ms);
  EXPECT_EQ(fit.chromeHeight(), 80.0);
  ASSERT_EQ(window.set.size(), 1u);
  EXPECT_EQ(window.set[0].height(), 280);
  window.inner = 250;  // the frame now reads 30: the first measure stays
  fit.schedule(200, 250);
  scheduler.advance(60ms);
  EXPECT_EQ(fit.chromeHeight(), 80.0);
}

TEST(ReceivingHeightFit, OvertakenInactiveOrDisposedFitsDoNothing) {
  {
    runtime::ManualScheduler scheduler;
    FakeWindow window;
    window.active = false;
    ReceivingHeightFit fit(scheduler, window.hooks());
    fit.schedule(100, 460);
    EXPECT_FALSE(fit.pending()) << "an inactive card only records its heights";
    scheduler.advance(1s);
    EXPECT_TRUE(window.set.empty());
    // It becomes the selected tab: the tab change fits it with the stored heights.
    window.active = true;
    fit.refit();
    scheduler.advance(60ms);
    ASSERT_EQ(window.set.size(), 1u);
    EXPECT_EQ(window.set[0].height(), 130);
  }
  {
    runtime::ManualScheduler scheduler;
    FakeWindow window;
    ReceivingHeightFit fit(scheduler, window.hooks());
    fit.schedule(100, 460);
    scheduler.advance(30ms);
    window.active = false;  // another tab was selected before the wait ended
    scheduler.advance(60ms);
    EXPECT_TRUE(window.set.empty());
  }
  {
    runtime::ManualScheduler scheduler;
    FakeWindow window;
    ReceivingHeightFit fit(scheduler, window.hooks());
    fit.schedule(100, 460);
    const int64_t before = fit.generation();
    fit.dispose();
    EXPECT_GT(fit.generation(), before);
    scheduler.advance(1s);
    EXPECT_TRUE(window.set.empty());
    fit.schedule(100, 460);
    fit.refit();
    scheduler.advance(1s);
    EXPECT_TRUE(window.set.empty()) << "a disposed card starts nothing";
  }
  {
    runtime::ManualScheduler scheduler;
    FakeWindow window;
    auto fit = std::make_unique<ReceivingHeightFit>(scheduler, window.hooks());
    fit->schedule(100, 460);
    scheduler.advance(60ms);
    fit->refit();
    fit.reset();  // the card goes while its refit waits for the turn
    scheduler.advance(1s);
    EXPECT_EQ(window.set.size(), 1u);
  }
}

TEST(ReceivingHeightFit, AWindowThatCannotTellItsFrameIsLeftAloneWithTheDebugLine) {
  runtime::ManualScheduler scheduler;
  FakeWindow window;
  window.bounds = std::nullopt;
  ReceivingHeightFit fit(scheduler, window.hooks());
  fit.schedule(100, 460);
  scheduler.advance(60ms);
  EXPECT_TRUE(window.set.empty());
  EXPECT_EQ(window.debug, std::vector<std::string>{"Velmora: receiving window size unavailable"});
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
