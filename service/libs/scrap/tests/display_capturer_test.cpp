// The display capture stream on the display-system stand-in: the scaled stream size, the newest-frame slot, the
// would-block cases, unchanged frames recognised and released at once, the stopped and offline errors, a stream
// that cannot be made or started, and the release's bounded wait.
#include "service/scrap/display_capturer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "stand_in_machine.hpp"

namespace service::scrap {
namespace {

namespace ds = service::display_system;
using service::testing::display_entry;
using service::testing::mode_entry;

class Capturer : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    auto entry = display_entry(3, nlohmann::json::array({mode_entry(1, 64, 16, 128, 32)}), 1);
    entry["scale"] = 2.0;
    add_display(entry);
    add_display(display_entry(4, nlohmann::json::array({mode_entry(1, 40, 10, 40, 10)}), 1, 64));
  }

  std::unique_ptr<DisplayCapturer> open(ds::DisplayId display) {
    auto capturer = DisplayCapturer::create(display, std::chrono::milliseconds(200));
    EXPECT_TRUE(capturer);
    if (!capturer) return nullptr;
    ds::backdoor::drain_streams(display);  // the stream's first frame is in the slot
    return std::move(*capturer);
  }
  // A surface of the capturer's size filled with `value`, handed to the stream and taken into the slot.
  std::shared_ptr<ds::IoSurface> deliver(ds::DisplayId display, const DisplayCapturer& capturer, std::uint8_t value,
                                         std::size_t padding = 0) {
    const std::size_t stride = capturer.width() * 4 + padding;
    auto surface = std::make_shared<ds::IoSurface>(capturer.width(), capturer.height(), stride,
                                                   stride * capturer.height() + padding * 3);
    std::fill(surface->base(), surface->base() + surface->alloc_size(), value);
    EXPECT_EQ(ds::backdoor::deliver_frame(display, ds::FrameStatus::Complete, surface), 1u);
    ds::backdoor::drain_streams(display);
    return surface;
  }
  static bool would_block(const velmora::Result<CapturedFrame, CaptureError>& frame) {
    return !frame && frame.error().kind == CaptureErrorKind::WouldBlock;
  }
};

TEST_F(Capturer, TheStreamIsTheDisplaysSizeTimesItsScale) {
  EXPECT_EQ(display_scale(3), 2.0);
  EXPECT_EQ(display_scale(4), 1.0);
  EXPECT_EQ(display_scale(99), 1.0);  // no such screen
  auto scaled = open(3);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width(), 128u);
  EXPECT_EQ(scaled->height(), 32u);
  auto plain = open(4);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width(), 40u);
  EXPECT_EQ(plain->height(), 10u);
  // A scale of 1.5 on 41 × 11 points: 61.5 and 16.5 round away from zero.
  add_display([] {
    auto entry = display_entry(5, nlohmann::json::array({mode_entry(1, 41, 11, 62, 17)}), 1, 200);
    entry["scale"] = 1.5;
    return entry;
  }());
  auto odd = open(5);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width(), 62u);
  EXPECT_EQ(odd->height(), 17u);
}

TEST_F(Capturer, HandsOutOnlyNewAndChangedFrames) {
  auto capturer = open(4);
  ASSERT_TRUE(capturer);
  // The first frame is handed out: an empty last copy never equals it.
  auto first = capturer->frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 40u);
  EXPECT_EQ(first->height(), 10u);
  EXPECT_EQ(first->stride(), 160u);
  ASSERT_EQ(first->pixels().size(), 1600u);
  EXPECT_EQ(first->pixels()[0], 4);  // the stand-in fills it with the display's number
  EXPECT_TRUE(would_block(capturer->frame()));  // nothing new

  // Equal bytes: would-block, and the surface goes back at once.
  auto same = deliver(4, *capturer, 4);
  EXPECT_EQ(same->use_count(), 1);
  EXPECT_TRUE(would_block(capturer->frame()));
  EXPECT_EQ(same->use_count(), 0);
  EXPECT_EQ(same->lock_count(), 0);

  // Two frames before a look: the older is dropped and released, the newer handed out and held while the frame
  // lives.
  auto older = deliver(4, *capturer, 7);
  auto newer = deliver(4, *capturer, 9);
  EXPECT_EQ(older->use_count(), 0);
  EXPECT_EQ(newer->use_count(), 1);
  EXPECT_EQ(newer->lock_count(), 1);
  {
    auto frame = capturer->frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels()[1599], 9);
    EXPECT_EQ(newer->use_count(), 1);
    // While that frame is held, the next one gets its own bytes.
    deliver(4, *capturer, 10);
    auto next = capturer->frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pixels()[0], 10);
    EXPECT_EQ(frame->pixels()[0], 9);
  }
  EXPECT_EQ(newer->use_count(), 0);
  EXPECT_EQ(newer->lock_count(), 0);

  // Idle and blank change nothing.
  for (auto status : {ds::FrameStatus::Idle, ds::FrameStatus::Blank}) {
    ds::backdoor::deliver_frame(4, status, nullptr);
    ds::backdoor::drain_streams(4);
    EXPECT_TRUE(would_block(capturer->frame()));
  }
}

TEST_F(Capturer, RowsWithPaddingAreCopiedWithTheirStride) {
  auto capturer = open(4);
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(capturer->frame());
  deliver(4, *capturer, 5, 32);
  auto frame = capturer->frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->stride(), 192u);
  EXPECT_EQ(frame->pixels().size(), 192u * 10);
}

TEST_F(Capturer, StoppedThenOffline) {
  auto capturer = open(4);
  ASSERT_TRUE(capturer);
  ds::backdoor::deliver_frame(4, ds::FrameStatus::Stopped, nullptr);
  deliver(4, *capturer, 8);  // a frame waits in the slot all the same
  for (int i = 0; i < 2; ++i) {
    auto frame = capturer->frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, CaptureErrorKind::ConnectionReset);
    EXPECT_EQ(frame.error().message, "macOS display capture stream stopped");
  }
  set_display(4, "online", false);
  EXPECT_EQ(capturer->frame().error().message, "macOS display capture stream stopped");  // the flag comes first

  auto other = open(3);
  ASSERT_TRUE(other);
  set_display(3, "online", false);
  auto offline = other->frame();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, CaptureErrorKind::ConnectionReset);
  EXPECT_EQ(offline.error().message, "macOS capture display is offline");
}

TEST_F(Capturer, StreamsThatCannotBeMadeOrStarted) {
  set_fault(3, "stream_refused");
  set_fault(4, "stream_start_fails");
  for (ds::DisplayId display : {3u, 4u, 77u}) {
    auto capturer = DisplayCapturer::create(display);
    ASSERT_FALSE(capturer) << display;
    EXPECT_EQ(capturer.error().kind, CaptureErrorKind::Other);
    EXPECT_EQ(capturer.error().message, "");
  }
}

TEST_F(Capturer, TheReleaseWaitsForTheStoppedStatusButNotForEver) {
  auto capturer = open(4);
  ASSERT_TRUE(capturer);
  auto start = std::chrono::steady_clock::now();
  capturer.reset();  // the stream reports its stop at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  set_fault(4, "stop_not_reported");
  capturer = open(4);
  ASSERT_TRUE(capturer);
  auto frame = capturer->frame();  // a frame outlives its capturer
  ASSERT_TRUE(frame);
  start = std::chrono::steady_clock::now();
  capturer.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(frame->pixels()[0], 4);
}

}  // namespace
}  // namespace service::scrap
