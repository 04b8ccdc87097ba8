// The texture path of the remote screen: the session's texture model makes a pixel-buffer texture through the
// engine's texture plug-in, registers its address with the stand-in core, the core writes pushed frames into it,
// and the remote screen draws the texture's pixels. The plug-in's object refuses frames that do not fit.

#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using nlohmann::json;
using platform::ui_engine::RgbaTexture;
using platform::ui_engine::TextureFrameUse;
using platform::ui_engine::TextureRgbaPlugin;

// A frame of w x h pixels in the core's byte order (blue, green, red, alpha), each pixel its own colour.
std::vector<uint8_t> frame_bytes(int w, int h, uint8_t seed) {
  std::vector<uint8_t> out;
  for (int i = 0; i < w * h; ++i) {
    out.insert(out.end(), {static_cast<uint8_t>(seed + i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(200 - i), 255});
  }
  return out;
}
QRgb pixel_of(const std::vector<uint8_t>& bgra, int i) {
  return qRgb(bgra[i * 4 + 2], bgra[i * 4 + 1], bgra[i * 4 + 0]);
}

// The texture's own write, and a write in its place that notes the thread it runs on and whether it runs.
decltype(ParlaneRgbaTexture::write) recorded_write = nullptr;
std::atomic<std::thread::id> last_writer;
std::atomic<bool> writing{false};
// Whether a write has begun, and whether a begun write may go on: a held write stays running until the test has
// started to unregister, so the unregistering call always finds it running.
std::atomic<bool> write_began{false};
std::atomic<bool> write_may_go_on{true};
bool recording_write(ParlaneRgbaTexture* self, const uint8_t* bgra, size_t length, int32_t width, int32_t height,
                     int32_t stride) {
  last_writer = std::this_thread::get_id();
  writing = true;
  write_began = true;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!write_may_go_on && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // Still running a while after it was let go, so that an unregistering call that did not wait would see it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool written = recorded_write(self, bgra, length, width, height, stride);
  writing = false;
  return written;
}

class RemoteViewTextureTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    context.messenger = &messenger;
    start("123456789");
    push(models::testing::peer_info_event(json::array({{{"x", 0}, {"y", 0}, {"width", 4}, {"height", 2}}}), 0));
    drive(200);
  }
  void TearDown() override {
    ffi.reset();
    settle();
    SessionFixture::TearDown();
  }
  // The address the texture model registered for display 0 last, 0 for none.
  int64_t registered() const {
    int64_t ptr = 0;
    for (const auto& call : backdoor->calls_of("session_register_pixelbuffer_texture")) {
      if (call["args"]["display"] == 0) ptr = call["args"]["ptr"].get<int64_t>();
    }
    return ptr;
  }
  runtime::Messenger messenger{scheduler};
  TextureRgbaPlugin plugin{messenger};
};

TEST_F(RemoteViewTextureTest, PushedFramesAreWrittenIntoTheRegisteredTextureAndDrawn) {
  ASSERT_EQ(plugin.openTextures(), 1u);
  const int64_t ptr = registered();
  ASSERT_NE(ptr, 0);
  // The core says display 0 renders into its pixel-buffer texture: the view shows that texture.
  ASSERT_TRUE(backdoor->parlane_test_push_texture(sid().c_str(), 0, false));
  settle();
  const models::TextureControl* control = ffi->textureModel().control(0);
  ASSERT_NE(control, nullptr);
  RgbaTexture* texture = plugin.texture(control->textureId());
  ASSERT_NE(texture, nullptr);
  ASSERT_EQ(reinterpret_cast<int64_t>(texture->native()), ptr);

  qint64 announced = -1;
  QObject::connect(&plugin, &TextureRgbaPlugin::frameWritten, [&](qint64 id) { announced = id; });
  const std::vector<uint8_t> bytes = frame_bytes(4, 2, 10);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 4, 2, bytes.data()));
  ASSERT_TRUE(testing_qt::spin_until([&] { return announced == control->textureId(); }));
  EXPECT_EQ(texture->framesWritten(), 1u);
  // No rgba notice: the picture did not go through the decoded path.
  EXPECT_EQ(ffi->imageModel().image(), nullptr);

  RemoteFrameView view(ffi->imageModel());
  view.textureFrame = [&](const TextureFrameUse& use) { texture->readFrame(use); };
  view.setPlacement(0, 0, 1);
  view.resize(6, 3);
  QImage out(6, 3, QImage::Format_RGB32);
  out.fill(qRgb(0, 255, 0));
  view.render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x) {
      const QRgb want = x < 4 && y < 2 ? pixel_of(bytes, y * 4 + x) : qRgb(0, 0, 0);
      EXPECT_EQ(out.pixel(x, y), want) << x << "," << y;
    }
  }

  // Address 0 lets go of the texture: the next frame takes the decoded path again.
  auto unregistering = impl->sessionRegisterPixelbufferTexture(ffi->sessionId(), 0, 0);
  ASSERT_TRUE(unregistering);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 4, 2, bytes.data()));
  // The session decodes it and hands it back to the core (both on this thread).
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return backdoor->parlane_test_frames_released(sid().c_str(), 0) == 2;
  }));
  EXPECT_EQ(texture->framesWritten(), 1u);
}

TEST_F(RemoteViewTextureTest, TheTextureRefusesFramesThatDoNotFitAndWritesNothingOnceClosed) {
  const models::TextureControl* control = ffi->textureModel().control(0);
  ASSERT_NE(control, nullptr);
  RgbaTexture* texture = plugin.texture(control->rgbaTextureId());
  ASSERT_NE(texture, nullptr);
  ParlaneRgbaTexture* native = texture->native();
  const std::vector<uint8_t> bytes = frame_bytes(4, 2, 1);
  struct Case {
    std::size_t length;
    int32_t w, h, stride;
    bool written;
  } cases[] = {
      {32, 4, 2, 16, true},
      {31, 4, 2, 16, false},           // one byte short of the last row
      {32, 0, 2, 16, false},           // no width
      {32, 4, 0, 16, false},           // no height
      {32, -4, 2, 16, false},
      {32, 4, 2, 15, false},           // rows overlap
      {32, 2, 2, 16, true},            // a narrower picture of every other pixel pair
      {32, 2147483647, 2147483647, 2147483647, false},  // sizes whose product overflows
  };
  {
    // Rows without a gap on both sides go over in one copy: the first and the last pixel land in place.
    ASSERT_TRUE(native->write(native, bytes.data(), 32, 4, 2, 16));
    const QImage packed = texture->frame();
    ASSERT_EQ(packed.size(), QSize(4, 2));
    EXPECT_EQ(packed.pixel(0, 0), pixel_of(bytes, 0));
    EXPECT_EQ(packed.pixel(3, 1), pixel_of(bytes, 7));
    // A frame too large to stay cached until it is painted (2048 x 2048, 16 MB) goes over whole all the same.
    std::vector<uint8_t> large(std::size_t{2048} * 2048 * 4);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    ASSERT_TRUE(native->write(native, large.data(), large.size(), 2048, 2048, 2048 * 4));
    const QImage big = texture->frame();
    ASSERT_EQ(big.size(), QSize(2048, 2048));
    ASSERT_EQ(static_cast<std::size_t>(big.sizeInBytes()), large.size());
    EXPECT_EQ(std::memcmp(big.constBits(), large.data(), large.size()), 0);
  }
  for (const Case& c : cases) {
    const uint64_t before = texture->framesWritten();
    EXPECT_EQ(native->write(native, bytes.data(), c.length, c.w, c.h, c.stride), c.written) << c.w << "x" << c.h;
    EXPECT_EQ(texture->framesWritten(), before + (c.written ? 1 : 0));
  }
  const QImage narrow = texture->frame();
  ASSERT_EQ(narrow.size(), QSize(2, 2));
  EXPECT_EQ(narrow.pixel(0, 1), pixel_of(bytes, 4));
  // The page goes: its textures are unregistered, then closed; the object stays and takes no frame.
  auto disposing = ffi->textureModel().onRemotePageDispose(true);
  drive(200);
  ASSERT_TRUE(disposing.is_ready());
  EXPECT_EQ(registered(), 0);
  EXPECT_TRUE(texture->closed());
  EXPECT_FALSE(native->write(native, bytes.data(), 32, 4, 2, 16));
  EXPECT_TRUE(texture->frame().isNull());
  // The core's call log keeps each call's time on a clock that never goes back.
  int64_t last = -1;
  for (const auto& entry : backdoor->call_log()) {
    ASSERT_TRUE(entry.contains("t_us")) << entry.dump();
    EXPECT_GE(entry["t_us"].get<int64_t>(), last) << entry.dump();
    last = entry["t_us"].get<int64_t>();
  }
  EXPECT_GT(last, 0);
}

TEST_F(RemoteViewTextureTest, AFrameHandedOutNeverChangesAndTwoImagesTakeTurnsWhenNobodyHoldsThem) {
  RgbaTexture* texture = plugin.texture(ffi->textureModel().control(0)->rgbaTextureId());
  ASSERT_NE(texture, nullptr);
  ParlaneRgbaTexture* native = texture->native();
  auto write = [&](uint8_t seed) {
    const std::vector<uint8_t> bytes = frame_bytes(4, 2, seed);
    EXPECT_TRUE(native->write(native, bytes.data(), bytes.size(), 4, 2, 16));
    return bytes;
  };
  const std::vector<uint8_t> first = write(1);
  const QImage held = texture->frame();  // a view painting it
  const uchar* held_pixels = held.constBits();
  // Frames keep coming while it is held: none of them is written into its pixels.
  for (uint8_t seed : {40, 80, 120}) {
    const std::vector<uint8_t> bytes = write(seed);
    EXPECT_EQ(texture->frame().pixel(3, 1), pixel_of(bytes, 7));
    EXPECT_NE(texture->frame().constBits(), held_pixels);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(held.pixel(i % 4, i / 4), pixel_of(first, i)) << i;
  // Nobody holds a frame (a paint holds the front one only while it draws): the write fills the back image while
  // the front one could be painted, and the two take turns, so a stream of frames makes no new images.
  write(9);
  const uchar* one = texture->frame().constBits();
  write(10);
  const uchar* other = texture->frame().constBits();
  EXPECT_NE(other, one);
  const std::vector<uint8_t> third = write(11);
  EXPECT_EQ(texture->frame().constBits(), one);
  EXPECT_EQ(texture->frame().pixel(0, 0), pixel_of(third, 0));
  write(12);
  EXPECT_EQ(texture->frame().constBits(), other);
  // The back image held (a paint that took the front frame just before a write): the next frame goes to a new
  // image and the held one keeps its pixels.
  const std::vector<uint8_t> fifth = write(13);
  const QImage painting = texture->frame();
  const std::vector<uint8_t> sixth = write(14);
  const std::vector<uint8_t> seventh = write(15);
  EXPECT_NE(texture->frame().constBits(), painting.constBits());
  EXPECT_EQ(texture->frame().pixel(0, 0), pixel_of(seventh, 0));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(painting.pixel(i % 4, i / 4), pixel_of(fifth, i)) << i;
  // A frame of another size gets an image of its own size.
  const std::vector<uint8_t> wide = frame_bytes(8, 1, 3);
  EXPECT_TRUE(native->write(native, wide.data(), wide.size(), 8, 1, 32));
  EXPECT_EQ(texture->frame().size(), QSize(8, 1));
  EXPECT_EQ(texture->frame().pixel(7, 0), pixel_of(wide, 7));
}

TEST_F(RemoteViewTextureTest, AReadDuringAWriteGetsTheCoresBytesAndTheWriteReturnsOnlyAfterIt) {
  RgbaTexture* texture = plugin.texture(ffi->textureModel().control(0)->rgbaTextureId());
  ASSERT_NE(texture, nullptr);
  ParlaneRgbaTexture* native = texture->native();
  int begun = 0;
  texture->onFrameBegun = [&] { ++begun; };
  int reads = 0;
  const TextureFrameUse count = [&](const QImage&) {
    ++reads;
    return true;
  };
  texture->readFrame(count);
  EXPECT_EQ(reads, 0) << "nothing to read before the first frame";
  // A frame read only after its write is the texture's copy, and was not read while it was written.
  const std::vector<uint8_t> small = frame_bytes(4, 2, 5);
  ASSERT_TRUE(native->write(native, small.data(), small.size(), 4, 2, 16));
  texture->readFrame([&](const QImage& frame) {
    EXPECT_NE(frame.constBits(), small.data());
    EXPECT_EQ(frame.pixel(3, 1), pixel_of(small, 7));
    return true;
  });
  EXPECT_FALSE(texture->writtenFrameRead());
  EXPECT_TRUE(testing_qt::spin_until([&] { return begun == 1; })) << "the write's begin was not announced";

  // A 3840 x 2160 frame (its copy takes milliseconds) written on another thread, this one reading the texture
  // until a read lands inside a write. Only a read that drew the frame whole counts as its paint.
  const int width = 3840;
  const int height = 2160;
  std::vector<uint8_t> big(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  for (const bool whole : {false, true}) {
    std::atomic<bool> returned{false};
    bool landed = false;
    for (int write = 0; write < 50 && !landed; ++write) {
      big[0] = static_cast<uint8_t>(write);
      returned = false;
      std::atomic<bool> started{false};
      std::thread writer([&] {
        started = true;
        EXPECT_TRUE(native->write(native, big.data(), big.size(), width, height, width * 4));
        returned = true;
      });
      while (!started) std::this_thread::yield();
      while (!returned && !landed) {
        texture->readFrame([&](const QImage& frame) {
          if (frame.constBits() != big.data()) return true;  // the last frame written: this write has not begun
          landed = true;
          EXPECT_EQ(frame.size(), QSize(width, height));
          EXPECT_EQ(frame.pixel(0, 0), qRgb(big[2], big[1], big[0]));
          // The core's bytes are read here: the write does not return meanwhile, however long the read lasts.
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
          while (std::chrono::steady_clock::now() < until) EXPECT_FALSE(returned.load());
          return whole;
        });
      }
      writer.join();
    }
    ASSERT_TRUE(landed) << "no read landed inside one of 50 writes of a 3840 x 2160 frame";
    EXPECT_EQ(texture->writtenFrameRead(), whole);
  }
  // Once the write returned, reads get the texture's copy: the core's bytes may change.
  const QRgb written = texture->frame().pixel(1, 0);
  big[4] ^= 0xff;
  texture->readFrame([&](const QImage& frame) {
    EXPECT_NE(frame.constBits(), big.data());
    EXPECT_EQ(frame.pixel(1, 0), written);
    return true;
  });
  // A later frame not read while it was written.
  ASSERT_TRUE(native->write(native, small.data(), small.size(), 4, 2, 16));
  EXPECT_FALSE(texture->writtenFrameRead());
  // Closed: nothing to read.
  texture->close();
  texture->readFrame(count);
  EXPECT_EQ(reads, 0);
}

TEST_F(RemoteViewTextureTest, AViewsPaintSaysWhetherItDrewAllOfTheTextureFrameThatShows) {
  // A 4 x 2 frame in a 6 x 3 view: a paint answers "whole" only when its region took in every view pixel the
  // frame covers at all, so that a partial repaint during a write leaves the written notice its own repaint.
  RemoteFrameView view(ffi->imageModel());
  QImage frame(4, 2, QImage::Format_RGB32);
  frame.fill(qRgb(9, 8, 7));
  std::optional<bool> whole;
  view.textureFrame = [&](const TextureFrameUse& use) { whole = use(frame); };
  view.resize(6, 3);
  struct Case {
    const char* what;
    double x, scale;
    QRect region;
    bool whole;
  };
  const Case cases[] = {
      {"the whole view", 0, 1, QRect(0, 0, 6, 3), true},
      {"the frame's pixels only", 0, 1, QRect(0, 0, 4, 2), true},
      {"a part of the frame", 0, 1, QRect(0, 0, 2, 2), false},
      {"beside the frame", 0, 1, QRect(4, 0, 2, 3), false},
      {"the frame partly left of the view: the part that shows", -2, 1, QRect(0, 0, 2, 2), true},
      {"twice the size, larger than the view: all of the view", 0, 2, QRect(0, 0, 6, 3), true},
      {"twice the size: the last row left out", 0, 2, QRect(0, 0, 6, 2), false},
      {"its left edge half over a pixel, that pixel in", 1, 1.5, QRect(1, 0, 5, 3), true},
      {"its left edge half over a pixel, that pixel out", 1, 1.5, QRect(2, 0, 4, 3), false},
  };
  for (const Case& c : cases) {
    view.setPlacement(c.x, 0, c.scale);
    whole.reset();
    QImage out(6, 3, QImage::Format_RGB32);
    view.render(&out, c.region.topLeft(), QRegion(c.region), QWidget::DrawChildren);
    ASSERT_TRUE(whole.has_value()) << c.what;
    EXPECT_EQ(*whole, c.whole) << c.what;
  }
}

TEST_F(RemoteViewTextureTest, TheCoresWriterThreadWritesTheLastPushedFrameAgainAndUnregisteringWaitsForIt) {
  const models::TextureControl* control = ffi->textureModel().control(0);
  ASSERT_NE(control, nullptr);
  RgbaTexture* texture = plugin.texture(control->rgbaTextureId());
  ASSERT_NE(texture, nullptr);
  // Before the display renders into its texture, or before a frame was pushed into it, there is nothing to write.
  ASSERT_FALSE(backdoor->parlane_test_write_texture_frame(sid().c_str(), 0));
  ASSERT_TRUE(backdoor->parlane_test_push_texture(sid().c_str(), 0, false));
  settle();
  ASSERT_FALSE(backdoor->parlane_test_write_texture_frame(sid().c_str(), 0));
  ASSERT_FALSE(backdoor->parlane_test_write_texture_frame("no-such-session", 0));
  // Every notice is counted from here on, the push's own too: a notice still queued when the counting began would
  // be counted among the writer thread's and could make up for one of them that never came.
  int announced = 0;
  std::thread::id announced_on;
  texture->onFrame = [&] {
    ++announced;
    announced_on = std::this_thread::get_id();
  };
  const std::vector<uint8_t> bytes = frame_bytes(4, 2, 30);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 4, 2, bytes.data()));
  ASSERT_EQ(texture->framesWritten(), 1u);
  ASSERT_TRUE(testing_qt::spin_until([&] { return announced == 1; })) << "the pushed frame was not announced";

  // The frame is the one pushed, written on a thread of the core's, and announced on this thread.
  ParlaneRgbaTexture* native = texture->native();
  recorded_write = native->write;
  native->write = &recording_write;
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = texture->framesWritten();
    ASSERT_TRUE(backdoor->parlane_test_write_texture_frame(sid().c_str(), 0)) << round;
    ASSERT_TRUE(testing_qt::spin_until([&] { return texture->framesWritten() == before + 1; })) << round;
    EXPECT_NE(last_writer.load(), std::this_thread::get_id()) << round;
  }
  const QImage shown = texture->frame();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(shown.pixel(i % 4, i / 4), pixel_of(bytes, i)) << i;
  // One notice for each write: the three rounds' after the push's, none twice.
  EXPECT_TRUE(testing_qt::spin_until([&] { return announced >= 4; })) << announced;
  testing_qt::spin_turns(10);
  EXPECT_EQ(announced, 4);
  EXPECT_EQ(announced_on, std::this_thread::get_id());

  // Unregistering returns only after a write that runs has ended, and no write reaches the address afterwards.
  write_began = false;
  write_may_go_on = false;
  ASSERT_TRUE(backdoor->parlane_test_write_texture_frame(sid().c_str(), 0));
  ASSERT_TRUE(testing_qt::spin_until([] { return write_began.load(); }));
  write_may_go_on = true;
  auto unregistering = impl->sessionRegisterPixelbufferTexture(ffi->sessionId(), 0, 0);
  ASSERT_TRUE(unregistering);
  EXPECT_FALSE(writing.load());
  const uint64_t after = texture->framesWritten();
  EXPECT_FALSE(backdoor->parlane_test_write_texture_frame(sid().c_str(), 0));
  settle();
  EXPECT_EQ(texture->framesWritten(), after);
  EXPECT_FALSE(writing.load());
  native->write = recorded_write;
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
