#include "velmora/ui/models/privacy_toggle_time.hpp"

#include <gtest/gtest.h>

#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

using namespace std::chrono_literals;

TEST(PrivacyModeToggleTime, StartsAnHourBeforeItsFirstUseAndMovesOnlyWithARequest) {
  runtime::ManualScheduler clock;
  runtime::ObjectRegistry window;
  PrivacyModeToggleTime& toggles = PrivacyModeToggleTime::of(window, clock);
  EXPECT_EQ(&toggles, &PrivacyModeToggleTime::of(window, clock)) << "one per window, shared by its sessions";
  clock.advance(10s);
  const runtime::TimePoint first_use = clock.now();
  EXPECT_EQ(toggles.get(), first_use - 3600s);
  clock.advance(100s);
  EXPECT_EQ(toggles.get(), first_use - 3600s) << "reading it again does not move it";
  EXPECT_TRUE(toggles.settled());

  toggles.markNow();
  const runtime::TimePoint sent = clock.now();
  EXPECT_EQ(toggles.get(), sent);
  // The rule is "more than three seconds": at exactly three the request is still recent.
  clock.advance(3000ms);
  EXPECT_FALSE(toggles.settled());
  clock.advance(1ms);
  EXPECT_TRUE(toggles.settled());

  // Another window keeps its own time.
  runtime::ObjectRegistry other;
  EXPECT_EQ(PrivacyModeToggleTime::of(other, clock).get(), clock.now() - 3600s);
}

TEST(PageBodyBlocking, ARebuildLongAfterTheLastPrivacyRequestRenewsTheOverlayAndOneSoonAfterKeepsIt) {
  runtime::ManualScheduler clock;
  PrivacyModeToggleTime toggles(clock);
  PageBodyBlocking body;

  // Before the peer information, and while the first picture is awaited, the body is shown unwrapped.
  auto step = body.update(false, true, toggles);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->wrapped);
  EXPECT_FALSE(step->renewOverlay);
  EXPECT_FALSE(body.update(false, true, toggles)) << "same inputs: no rebuild, nothing dismissed";
  step = body.update(true, true, toggles);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->wrapped);

  // First picture in, no privacy request ever sent: wrapped, on a fresh overlay.
  step = body.update(true, false, toggles);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->wrapped);
  EXPECT_TRUE(step->renewOverlay);
  EXPECT_FALSE(body.update(true, false, toggles)) << "an unrelated model change dismisses nothing";

  // A privacy request; the picture goes and comes back within three seconds: the dialogs stay.
  toggles.markNow();
  clock.advance(500ms);
  step = body.update(true, true, toggles);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->wrapped);
  EXPECT_FALSE(step->renewOverlay);
  clock.advance(2500ms);  // three seconds exactly
  step = body.update(true, false, toggles);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->wrapped);
  EXPECT_FALSE(step->renewOverlay);

  // A later reconnect (picture gone and back) renews it again.
  clock.advance(1ms);
  ASSERT_TRUE(body.update(true, true, toggles));
  step = body.update(true, false, toggles);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->renewOverlay);
}

}  // namespace
}  // namespace velmora::ui::models
