// The pixel path of a session against the stand-in core: frames pushed by the scripted remote side are decoded at
// their display's size, installed in the image model and their slot given back; the decoder's refusals; the render
// switch.

#include "velmora/ui/models/image_model.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/frame_copier.hpp"
#include "velmora/ui/models/platform_ffi.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

const json kTwoSmallDisplays = json::array({{{"x", 0}, {"y", 0}, {"width", 4}, {"height", 2}, {"velmora_display_id", 5}},
                                       {{"x", 4}, {"y", 0}, {"width", 3}, {"height", 3}, {"velmora_display_id", 7}}});

std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// A copier whose copies end when the test says so; idle() ends them all, as the real one waits for them.
class HeldCopier final : public FrameCopier {
 public:
  explicit HeldCopier(runtime::Scheduler& scheduler) : scheduler_(scheduler) {}
  runtime::Task<PictureBytes> copyRows(std::span<const uint8_t> from, PictureBytes into,
                                                      FrameRows rows) override {
    runtime::Completer<PictureBytes> done(scheduler_);
    runtime::Task<PictureBytes> waiting = done.task();
    jobs_.push_back(Job{from, std::move(into), rows, done});
    return waiting;
  }
  void idle() override {
    ++idle_calls;
    finish();
  }
  void help() override { ++help_calls; }
  std::size_t minimumBytes() const override { return 1; }
  void finish() {
    for (Job& job : jobs_) {
      copyFrameRows(job.into.get(), job.from.data(), job.rows);
      job.done.complete(std::move(job.into));
    }
    jobs_.clear();
  }
  std::size_t pending() const { return jobs_.size(); }
  std::size_t source_size() const { return jobs_.empty() ? 0 : jobs_.front().from.size(); }
  int idle_calls = 0;
  int help_calls = 0;

 private:
  struct Job {
    std::span<const uint8_t> from;
    PictureBytes into;
    FrameRows rows;
    runtime::Completer<PictureBytes> done;
  };
  runtime::Scheduler& scheduler_;
  std::vector<Job> jobs_;
};

class ImageModelTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                      std::make_shared<SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<PlatformFFI>(std::move(platform_env));
    auto init = platform->init("remote,1");
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, init));
    ASSERT_NE(platform->ffiBind(), nullptr);
  }
  void TearDown() override {
    SessionFixture::TearDown();
    platform.reset();
  }
  // A session with frame reading, its peer information given.
  void start_with_displays() {
    make_session();
    ffi->frames = platform.get();
    ffi->start("123456789");
    settle();
    push(testing::peer_info_event(kTwoSmallDisplays, 0));
    settle();
  }
  bool push_frame(int display, int width, int height, const std::vector<uint8_t>& bgra) {
    const bool pushed = backdoor->parlane_test_push_frame(sid().c_str(), display, width, height, bgra.data());
    settle();
    return pushed;
  }
  int64_t released(int display) { return backdoor->parlane_test_frames_released(sid().c_str(), display); }

  std::unique_ptr<PlatformFFI> platform;
};

TEST_F(ImageModelTest, AFrameIsInstalledAtItsDisplaysSizeAndItsSlotGivenBack) {
  start_with_displays();
  std::vector<std::string> first_images;
  ffi->imageModel().callbacksOnFirstImage.push_back([&](const std::string& peer) { first_images.push_back(peer); });
  int told = 0;
  auto listening = ffi->imageModel().listen([&] { ++told; });

  const auto frame = pattern(4 * 2 * 4, 1);
  ASSERT_TRUE(push_frame(0, 4, 2, frame));
  const ImageHandle& image = ffi->imageModel().image();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 4);
  EXPECT_EQ(image->height(), 2);
  EXPECT_EQ(image->format(), PixelFormat::bgra8888);
  EXPECT_EQ(std::vector<uint8_t>(image->bytes(), image->bytes() + image->sizeBytes()), frame);
  EXPECT_EQ(released(0), 1);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(first_images, std::vector<std::string>{"123456789"});

  // The next frame replaces the picture, in the buffer of the one it replaces; the first-image step does not run
  // again: the canvas is not fitted anew, and neither the remote mouse nor the cursor goes back to the display's
  // origin (the peer moved it meanwhile).
  const uint8_t* first_bytes = image->bytes();
  const std::size_t view_style_reads = calls("session_get_view_style");
  const std::size_t mouse_moves = calls("session_send_mouse");
  ffi->cursorModel().updateCursorPosition("3", "1", "123456789");
  const auto second = pattern(4 * 2 * 4, 77);
  ASSERT_TRUE(push_frame(0, 4, 2, second));
  EXPECT_EQ(calls("session_get_view_style"), view_style_reads);
  EXPECT_EQ(calls("session_send_mouse"), mouse_moves);
  EXPECT_EQ(ffi->cursorModel().x(), 3);
  EXPECT_EQ(std::vector<uint8_t>(ffi->imageModel().image()->bytes(), ffi->imageModel().image()->bytes() + 32), second);
  EXPECT_EQ(ffi->imageModel().image()->bytes(), first_bytes);
  EXPECT_EQ(released(0), 2);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(first_images.size(), 1u);

  // A picture someone else still holds keeps its bytes: the next frame goes to another buffer.
  const ImageHandle kept = ffi->imageModel().image();
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 200)));
  EXPECT_NE(ffi->imageModel().image()->bytes(), kept->bytes());
  EXPECT_EQ(std::vector<uint8_t>(kept->bytes(), kept->bytes() + 32), second);
}

// Out of sight the first picture is still taken (it ends the connecting phase); later frames give their slot back
// without touching the picture, and coming back says that some were passed over, once.
TEST_F(ImageModelTest, FramesOutOfSightGiveTheirSlotBackWithoutReplacingThePicture) {
  start_with_displays();
  ImageModel& images = ffi->imageModel();
  EXPECT_FALSE(images.setOutOfSight(true));
  const auto first = pattern(32, 1);
  ASSERT_TRUE(push_frame(0, 4, 2, first));
  ASSERT_NE(images.image(), nullptr) << "the first picture is taken out of sight too";
  EXPECT_EQ(released(0), 1);
  const uint64_t pictures = images.image()->sizeBytes();
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 90)));
  EXPECT_EQ(released(0), 2) << "the passed-over frame's slot went back";
  EXPECT_EQ(std::vector<uint8_t>(images.image()->bytes(), images.image()->bytes() + pictures), first);
  EXPECT_TRUE(images.setOutOfSight(false)) << "frames were passed over";
  EXPECT_FALSE(images.setOutOfSight(false)) << "said once";
  const auto shown = pattern(32, 150);
  ASSERT_TRUE(push_frame(0, 4, 2, shown));
  EXPECT_EQ(std::vector<uint8_t>(images.image()->bytes(), images.image()->bytes() + pictures), shown);
  // Out of sight and back with no frame meanwhile: nothing to ask for.
  EXPECT_FALSE(images.setOutOfSight(true));
  EXPECT_FALSE(images.setOutOfSight(false));
}

// A view showing only a part of a larger picture: frames refresh that part in the held picture's buffer and the rest
// keeps the frame before; a picture held elsewhere, or a part brought into view that the newest frame did not
// refresh (the peer is asked for a fresh picture), takes the next frame whole.
TEST_F(ImageModelTest, AViewShowingAPartOfThePictureHasOnlyThatPartCopied) {
  start_with_displays();
  ImageModel& images = ffi->imageModel();
  const auto pixel = [&](int x, int y) {
    const uint8_t* at = images.image()->bytes() + (static_cast<std::size_t>(y) * 4 + static_cast<std::size_t>(x)) * 4;
    return std::vector<uint8_t>(at, at + 4);
  };
  const auto of = [](const std::vector<uint8_t>& frame, int x, int y) {
    const auto at = frame.begin() + (y * 4 + x) * 4;
    return std::vector<uint8_t>(at, at + 4);
  };
  const auto first = pattern(32, 1);
  ASSERT_TRUE(push_frame(0, 4, 2, first));
  const FramePart columns{1, 0, 2, 2};
  images.showPart(columns);
  EXPECT_EQ(calls("session_refresh"), 0u) << "the whole picture is fresh";
  const auto second = pattern(32, 90);
  const uint8_t* buffer = images.image()->bytes();
  ASSERT_TRUE(push_frame(0, 4, 2, second));
  EXPECT_EQ(released(0), 2);
  EXPECT_EQ(images.image()->bytes(), buffer) << "refreshed in place of the picture it replaces";
  EXPECT_EQ(images.image()->freshPart(), columns);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool shown = x >= 1 && x <= 2;
      EXPECT_EQ(pixel(x, y), of(shown ? second : first, x, y)) << x << "," << y;
    }
  }
  // Held elsewhere (a screenshot being written, say): the next frame comes whole into another buffer.
  {
    const ImageHandle kept = images.image();
    const auto third = pattern(32, 150);
    ASSERT_TRUE(push_frame(0, 4, 2, third));
    EXPECT_EQ(std::vector<uint8_t>(images.image()->bytes(), images.image()->bytes() + 32), third);
    EXPECT_EQ(images.image()->freshPart(), (FramePart{0, 0, 4, 2}));
    EXPECT_EQ(pixel(0, 0), of(third, 0, 0));
    EXPECT_EQ(std::vector<uint8_t>(kept->bytes(), kept->bytes() + 4), of(first, 0, 0)) << "the held one unchanged";
  }
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 40)));
  ASSERT_EQ(images.image()->freshPart(), columns);
  // Scrolled to the left column, which the newest frame did not refresh: the peer is asked for a fresh picture once,
  // and the next frame comes whole although the view still shows a part.
  images.showPart(FramePart{0, 0, 2, 2});
  images.showPart(FramePart{0, 0, 2, 2});
  settle();
  EXPECT_EQ(calls("session_refresh"), 1u);
  const auto fresh = pattern(32, 210);
  ASSERT_TRUE(push_frame(0, 4, 2, fresh));
  EXPECT_EQ(std::vector<uint8_t>(images.image()->bytes(), images.image()->bytes() + 32), fresh);
  EXPECT_EQ(images.image()->freshPart(), (FramePart{0, 0, 4, 2}));
  // Back to parts; the whole view (or none known) copies whole.
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 5)));
  EXPECT_EQ(images.image()->freshPart(), (FramePart{0, 0, 2, 2}));
  images.showPart(std::nullopt);
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 6)));
  EXPECT_EQ(images.image()->freshPart(), (FramePart{0, 0, 4, 2}));
  EXPECT_EQ(released(0), 7);
}

TEST_F(ImageModelTest, AFrameThatFitsNoDisplayClearsThePictureAndStillGivesItsSlotBack) {
  struct Case {
    const char* what;
    int display;
    int width, height;
    const char* logged;
  } cases[] = {
      {"a display the peer does not have", 3, 4, 2, "ImageDescriptor.raw failed: "},
      {"a frame of another size than its display", 1, 4, 2, "instantiateCodec failed: "},
  };
  for (const auto& c : cases) {
    start_with_displays();
    ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 3))) << c.what;
    ASSERT_NE(ffi->imageModel().image(), nullptr) << c.what;
    int told = 0;
    auto listening = ffi->imageModel().listen([&] { ++told; });
    log.clear();
    const int64_t before = released(c.display);

    ASSERT_TRUE(push_frame(c.display, c.width, c.height, pattern(static_cast<std::size_t>(c.width * c.height * 4), 9)))
        << c.what;
    EXPECT_EQ(ffi->imageModel().image(), nullptr) << c.what;
    EXPECT_EQ(told, 0) << c.what << ": a cleared picture is not announced";
    EXPECT_EQ(released(c.display), before + 1) << c.what;
    EXPECT_TRUE(logged(c.logged)) << c.what;
    auto closing = ffi->close();
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing));
  }
}

// A frame buffer longer than its display's rows (the core's buffer of a larger picture of the same width): the
// display's rows are shown, on the UI thread and through the copier alike, and nothing after them is read.
TEST_F(ImageModelTest, AFrameLongerThanItsDisplayShowsTheDisplaysRows) {
  for (const bool copied : {false, true}) {
    const char* what = copied ? "copied off the UI thread" : "on the UI thread";
    HeldCopier copier(scheduler);
    if (copied) context.frameCopier = &copier;
    start_with_displays();
    const auto frame = pattern(4 * 3 * 4, 21);
    ASSERT_TRUE(push_frame(0, 4, 3, frame)) << what;
    if (copied) {
      ASSERT_EQ(copier.pending(), 1u) << what;
      EXPECT_EQ(copier.source_size(), 32u) << what << ": only the display's rows are copied";
      copier.finish();
      settle();
    }
    ImageHandle shown = ffi->imageModel().image();
    ASSERT_NE(shown, nullptr) << what;
    EXPECT_EQ(shown->width(), 4) << what;
    EXPECT_EQ(shown->height(), 2) << what;
    EXPECT_EQ(shown->sizeBytes(), 32u) << what;
    EXPECT_EQ(std::vector<uint8_t>(shown->bytes(), shown->bytes() + 32),
              std::vector<uint8_t>(frame.begin(), frame.begin() + 32))
        << what;
    EXPECT_EQ(released(0), 1) << what;
    shown.reset();
    auto closing = ffi->close();
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing)) << what;
    context.frameCopier = nullptr;
  }
}

TEST_F(ImageModelTest, ClosingTheSessionClearsThePictureAndTheFirstImageCallbacks) {
  start_with_displays();
  ffi->imageModel().callbacksOnFirstImage.push_back([](const std::string&) {});
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 5)));
  uint64_t changes = ffi->imageModel().pictureRevision();
  auto closing = ffi->close();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(ffi->imageModel().image(), nullptr);
  EXPECT_GT(ffi->imageModel().pictureRevision(), changes) << "a view drawing it hears of the clear";
  EXPECT_TRUE(ffi->imageModel().callbacksOnFirstImage.empty());

  // The session had a picture: its canvas record went to the peer's "canvas" option, read here by Python's json.
  std::string record;
  for (const json& call : backdoor->calls_of("session_set_ui_option")) {
    if (call["args"]["k"] == "canvas") record = call["args"]["v"].get<std::string>();
  }
  ASSERT_FALSE(record.empty());
  auto read = velmora::testing::run_python(
      "import json,sys\n"
      "d=json.loads(sys.stdin.read())\n"
      "print(','.join(d.keys()))\n"
      "print(type(d['scale']).__name__, type(d['xCursor']).__name__, type(d['currentDisplay']).__name__, "
      "d['currentDisplay'], d['xCursor'], d['yCursor'])\n",
      {}, record);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  // The cursor stood one pixel inside the display's origin (display 0 at 0, 0).
  EXPECT_EQ(read.out, "xCursor,yCursor,xCanvas,yCanvas,scale,currentDisplay\nfloat float int 0 1.0 1.0\n");
}

TEST_F(ImageModelTest, TheRenderSwitchAndTheUsersChoiceOfTextureRendering) {
  start_with_displays();
  EXPECT_FALSE(ffi->imageModel().useTextureRender());
  int told = 0;
  auto listening = ffi->imageModel().listen([&] { ++told; });
  push({{"name", "use_texture_render"}, {"v", "Y"}});
  EXPECT_TRUE(ffi->imageModel().useTextureRender());
  push({{"name", "use_texture_render"}, {"v", "Y"}});
  EXPECT_EQ(told, 2) << "the switch is announced even when unchanged";
  push({{"name", "use_texture_render"}, {"v", "N"}});
  EXPECT_FALSE(ffi->imageModel().useTextureRender());

  told = 0;
  ffi->imageModel().updateUserTextureRender();
  EXPECT_EQ(told, 0) << "the user's choice is the same: nothing to tell";
  auto set = impl->mainSetLocalOption("use-texture-render", "Y");
  ASSERT_TRUE(await(set));
  ffi->imageModel().updateUserTextureRender();
  EXPECT_TRUE(ffi->imageModel().useTextureRender());
  EXPECT_EQ(told, 1);
}

TEST(DecodePixels, RefusesSizesThatDoNotDescribeTheBuffer) {
  const std::vector<uint8_t> eight(8 * 4);
  struct Case {
    int width, height;
    std::size_t bytes;
    std::optional<DecodeFailure::Step> failure;
  } cases[] = {
      {4, 2, 32, std::nullopt},
      {2, 4, 32, std::nullopt},
      {0, 2, 32, DecodeFailure::Step::descriptor},
      {4, 0, 32, DecodeFailure::Step::descriptor},
      {-4, -2, 32, DecodeFailure::Step::descriptor},
      {4, 2, 31, DecodeFailure::Step::codec},
      {4, 2, 0, DecodeFailure::Step::codec},
      {3, 3, 32, DecodeFailure::Step::codec},
      // The picture fits in a longer buffer: what follows its last row is not part of it.
      {2, 2, 32, std::nullopt},
      {1, 7, 32, std::nullopt},
      {2147483647, 2147483647, 32, DecodeFailure::Step::codec},
  };
  for (const auto& c : cases) {
    auto decoded = decodePixels(std::span(eight.data(), c.bytes), c.width, c.height, PixelFormat::rgba8888);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.bytes);
    if (!c.failure) {
      ASSERT_TRUE(decoded) << what << ": " << decoded.error().message;
      EXPECT_EQ((*decoded)->format(), PixelFormat::rgba8888);
      EXPECT_EQ((*decoded)->strideBytes(), static_cast<std::size_t>(c.width) * 4);
    } else {
      ASSERT_FALSE(decoded) << what;
      EXPECT_EQ(decoded.error().step, *c.failure) << what << ": " << decoded.error().message;
    }
  }
}

TEST(DecodePixels, AStreamOfFramesReusesTheBuffersOfReleasedPictures) {
  auto pool = std::make_shared<PictureBufferPool>();
  const std::vector<uint8_t> frame(64 * 64 * 4, 7);
  const uint8_t* first = nullptr;
  {
    auto decoded = decodePixels(frame, 64, 64, PixelFormat::bgra8888, pool);
    ASSERT_TRUE(decoded);
    first = (*decoded)->bytes();
  }
  auto again = decodePixels(frame, 64, 64, PixelFormat::bgra8888, pool);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->bytes(), first);
  // A picture held while the next one is decoded keeps its bytes.
  auto next = decodePixels(std::vector<uint8_t>(64 * 64 * 4, 9), 64, 64, PixelFormat::bgra8888, pool);
  ASSERT_TRUE(next);
  EXPECT_NE((*next)->bytes(), (*again)->bytes());
  EXPECT_EQ((*again)->bytes()[0], 7);
  EXPECT_EQ((*next)->bytes()[0], 9);
  // A picture may outlive its pool.
  pool.reset();
}

// A frame's buffer lies at its source's offset within a page, whatever the source's, and a spare is taken again
// only for a source at its offset: a copy a few bytes off the source's page offset runs far slower.
TEST(PictureBufferPool, ABufferLiesAtItsSourcesOffsetWithinAPage) {
  constexpr std::size_t kSize = 3 * kPictureBytesPage + 100;
  std::vector<uint8_t> memory(kSize + 2 * kPictureBytesPage);
  const auto at_offset = [&](std::size_t offset) {
    const auto base = reinterpret_cast<std::uintptr_t>(memory.data());
    return memory.data() + (kPictureBytesPage - base % kPictureBytesPage) + offset;
  };
  PictureBufferPool pool;
  for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{63},
                                   std::size_t{2048}, kPictureBytesPage - 1}) {
    const uint8_t* source = at_offset(offset);
    PictureBytes bytes = pool.take(kSize, source);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.get()) % kPictureBytesPage, offset) << offset;
    EXPECT_TRUE(placedBeside(bytes.get(), source)) << offset;
    std::fill_n(bytes.get(), kSize, uint8_t{3});  // every byte is the buffer's
    pool.give_back(std::move(bytes), kSize);
  }
  // The three newest spares stay (offsets 63, 2048, 4095): one beside the source is taken, none for another offset.
  const uint8_t* kept = nullptr;
  {
    PictureBytes again = pool.take(kSize, at_offset(2048));
    kept = again.get();
    EXPECT_TRUE(placedBeside(kept, at_offset(2048)));
    pool.give_back(std::move(again), kSize);
  }
  PictureBytes same = pool.take(kSize, at_offset(2048));
  EXPECT_EQ(same.get(), kept);
  PictureBytes other = pool.take(kSize, at_offset(16));
  EXPECT_TRUE(placedBeside(other.get(), at_offset(16)));
  // A plain allocation converts to one with no lead, and a null source takes any spare.
  PictureBytes plain = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  pool.give_back(std::move(plain), kSize);
  EXPECT_NE(pool.take(kSize, nullptr), nullptr);
}

// A window with a frame copier: the frame is installed at once and shown from the core's memory while it is copied,
// the slot goes back only once the picture moved into its copy, and a session that closes meanwhile waits for the
// copy before the core frees its frames.
TEST_F(ImageModelTest, AFrameCopiedOffTheUiThreadIsShownMeanwhileAndItsSlotWaitsForTheCopy) {
  HeldCopier copier(scheduler);
  context.frameCopier = &copier;
  start_with_displays();
  int told = 0;
  auto listening = ffi->imageModel().listen([&] { ++told; });
  const auto frame = pattern(32, 1);
  ASSERT_TRUE(push_frame(0, 4, 2, frame));
  ASSERT_EQ(copier.pending(), 1u);
  ImageHandle shown = ffi->imageModel().image();
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->borrowed());
  EXPECT_EQ(std::vector<uint8_t>(shown->bytes(), shown->bytes() + 32), frame);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(released(0), 0) << "the core's bytes are still read";
  // Drawn from the core's memory: the UI thread takes over what is left of the copy.
  ffi->imageModel().pictureDrawn();
  EXPECT_EQ(copier.help_calls, 1);

  copier.finish();
  settle();
  EXPECT_FALSE(shown->borrowed());
  ffi->imageModel().pictureDrawn();
  EXPECT_EQ(copier.help_calls, 1) << "nothing to help with once the picture has its copy";
  EXPECT_EQ(std::vector<uint8_t>(shown->bytes(), shown->bytes() + 32), frame);
  EXPECT_EQ(released(0), 1);

  // The next frame replaces a picture nobody else holds: its buffer takes the copy.
  const uint8_t* first_copy = shown->bytes();
  const ImageModel& images = ffi->imageModel();
  shown.reset();
  const auto second = pattern(32, 90);
  ASSERT_TRUE(push_frame(0, 4, 2, second));
  copier.finish();
  settle();
  ASSERT_FALSE(images.image()->borrowed());
  EXPECT_EQ(images.image()->bytes(), first_copy);
  EXPECT_EQ(std::vector<uint8_t>(images.image()->bytes(), images.image()->bytes() + 32), second);
  EXPECT_EQ(released(0), 2);
  EXPECT_EQ(told, 2);

  // A frame that fits no display is refused before any copy: the picture is cleared and the slot goes back.
  ASSERT_TRUE(push_frame(1, 4, 2, pattern(32, 3)));
  EXPECT_EQ(copier.pending(), 0u);
  EXPECT_EQ(images.image(), nullptr);
  EXPECT_EQ(released(1), 1);

  // Closing while a copy runs: the copy ends before the core hears of the close.
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 50)));
  ASSERT_EQ(copier.pending(), 1u);
  const std::size_t closes = calls("session_close");
  auto closing = ffi->close();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(copier.idle_calls, 1);
  EXPECT_EQ(copier.pending(), 0u);
  EXPECT_EQ(calls("session_close"), closes + 1);
  EXPECT_EQ(images.image(), nullptr);
}

// A session that goes while its frame is being copied: the picture a view still holds forgets the core's bytes
// (it is drawn as nothing), and the copy's buffer goes with the copier.
TEST_F(ImageModelTest, APictureShownFromTheCoresMemoryForgetsItWhenItsSessionGoesFirst) {
  HeldCopier copier(scheduler);
  context.frameCopier = &copier;
  start_with_displays();
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 1)));
  const ImageHandle held = ffi->imageModel().image();
  ASSERT_TRUE(held != nullptr && held->borrowed());
  ffi.reset();
  settle();
  EXPECT_EQ(held->bytes(), nullptr);
  EXPECT_FALSE(held->borrowed());
  copier.finish();
  settle();
  EXPECT_EQ(held->bytes(), nullptr);
}

// The window's copier with its own thread, large frames taken at its default size and smaller ones at a size of
// the test's: the copies arrive on the UI thread, a waiting copy that lost its task still ends, and idle() waits.
TEST_F(ImageModelTest, TheThreadCopierCopiesFramesFromItsMinimumSizeOn) {
  struct Case {
    const char* what;
    std::size_t minimum;
    bool copied_off_thread;
  } cases[] = {
      {"a frame below the minimum is copied on the UI thread", 33, false},
      {"a frame from the minimum on goes to the thread", 32, true},
  };
  for (const Case& c : cases) {
    ThreadFrameCopier copier(scheduler, c.minimum);
    context.frameCopier = &copier;
    start_with_displays();
    const auto frame = pattern(32, 11);
    ASSERT_TRUE(push_frame(0, 4, 2, frame)) << c.what;
    // A copy on the thread comes back on a turn of the scheduler after it ended.
    copier.idle();
    settle();
    const ImageHandle& image = ffi->imageModel().image();
    ASSERT_NE(image, nullptr) << c.what;
    EXPECT_FALSE(image->borrowed()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(image->bytes(), image->bytes() + 32), frame) << c.what;
    EXPECT_EQ(released(0), 1) << c.what;
    auto closing = ffi->close();
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, closing)) << c.what;
    ffi.reset();
    settle();
  }
  context.frameCopier = nullptr;

  // Many copies at once, the first one's task gone before it ended.
  ThreadFrameCopier copier(scheduler, 1);
  std::vector<std::vector<uint8_t>> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(pattern(1 << 20, static_cast<uint8_t>(i)));
  std::vector<runtime::Task<PictureBytes>> copies;
  for (const auto& source : sources) {
    copies.push_back(copier.copy(source, std::make_unique_for_overwrite<uint8_t[]>(source.size())));
  }
  copies.front() = {};
  copier.idle();
  scheduler.run_pending();
  for (std::size_t i = 1; i < copies.size(); ++i) {
    ASSERT_TRUE(copies[i].is_ready()) << i;
    const PictureBytes& bytes = copies[i].result();
    EXPECT_EQ(std::memcmp(bytes.get(), sources[i].data(), sources[i].size()), 0) << i;
  }
}


// The stand-in's loopback peer, as the app is run by hand: it names one display of its own and sends frames that
// show where the pointer went and the last key pressed. A frame made while the UI still reads the last one follows
// its release.
TEST_F(ImageModelTest, TheLoopbackPeerShowsTheLastPointerPositionAndKeyItReceived) {
  struct Variable {
    Variable() { ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1); }
    ~Variable() { ::unsetenv("PARLANE_LOOPBACK_PICTURE"); }
  } variable;
  make_session();
  ffi->frames = platform.get();
  ffi->start("123456789");
  settle();
  ASSERT_EQ(ffi->ffiModel().pi.displays.size(), 1u);
  EXPECT_EQ(ffi->ffiModel().pi.displays[0].width, 1280);
  EXPECT_EQ(ffi->ffiModel().pi.displays[0].height, 720);
  ASSERT_NE(ffi->imageModel().image(), nullptr);
  const auto pixel = [&](int x, int y) {
    const ImageHandle& image = ffi->imageModel().image();
    const uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->strideBytes() + static_cast<std::size_t>(x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> red = {0, 0, 255, 255}, white = {255, 255, 255, 255}, yellow = {0, 0xe0, 255, 255};
  const std::vector<int> background = {0x40, 0x30, 0x20, 255};
  EXPECT_EQ(ffi->imageModel().image()->width(), 1280);
  EXPECT_EQ(pixel(301, 201), background);
  EXPECT_EQ(pixel(20, 20), background);

  runtime::start_detached(ffi->inputModel().moveMouse(301, 201));
  settle();
  auto pressing = impl->sessionHandleUiKeyEvent(ffi->sessionId(), "", 4, 0, true);  // the A key
  ASSERT_TRUE(await(pressing));
  settle();
  auto releasing = impl->sessionHandleUiKeyEvent(ffi->sessionId(), "", 5, 0, false);  // a release changes nothing
  ASSERT_TRUE(await(releasing));
  settle();
  EXPECT_EQ(pixel(301, 201), red);
  EXPECT_EQ(pixel(299, 199), red);
  EXPECT_EQ(pixel(309, 201), white);
  EXPECT_EQ(pixel(301, 193), white);
  // "4": the left column's top row is lit, the middle column's is not.
  EXPECT_EQ(pixel(16, 16), yellow);
  EXPECT_EQ(pixel(23, 17), background);
  EXPECT_EQ(pixel(16 + 12, 16 + 12), yellow);
  // The UI holds no frame: each was released once read.
  EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(sid().c_str(), 0, 0));
}

// The first picture's fit asks the core for the view style, then the scroll style and the edge: a view laid out anew
// while it asks for the latter two (the window still settling when the first frame comes) is fitted once the picture
// is in, since the view's own refit on a resize waits for a picture and came too early.
TEST_F(ImageModelTest, AViewResizedLateInTheFirstPicturesFitIsFittedWhenThePictureIsIn) {
  start_with_displays();
  auto adaptive = impl->sessionSetViewStyle(ffi->sessionId(), "adaptive");
  ASSERT_TRUE(await(adaptive));
  auto scrolling = impl->sessionSetScrollStyle(ffi->sessionId(), "scrollbar");
  ASSERT_TRUE(await(scrolling));
  CanvasModel& canvas = ffi->canvasModel();
  canvas.setArea(40, 20);
  bool resized = false;
  auto listening = canvas.listen([&] {
    // The scroll style read: the view style was worked out for the early area already.
    if (!resized && canvas.scrollStyle() == ScrollStyle::scrollbar && ffi->imageModel().image() == nullptr) {
      resized = true;
      canvas.setArea(400, 100);
    }
  });
  ASSERT_TRUE(push_frame(0, 4, 2, pattern(32, 1)));
  ASSERT_TRUE(resized);
  ASSERT_NE(ffi->imageModel().image(), nullptr);
  EXPECT_TRUE(canvas.fittedToArea());
  EXPECT_DOUBLE_EQ(canvas.scale(), 50.0) << "the 4 x 2 display fitted into 400 x 100";
}

// A view showing a part of the loopback peer's picture: scrolled to a part that the newest frame did not refresh, it
// asks for a fresh picture, and the peer's answer (a whole frame, with no input meanwhile) mends the stale part.
TEST_F(ImageModelTest, TheLoopbackPeerAnswersARefreshWithAWholeFrame) {
  struct Variable {
    Variable() { ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1); }
    ~Variable() { ::unsetenv("PARLANE_LOOPBACK_PICTURE"); }
  } variable;
  make_session();
  ffi->frames = platform.get();
  ffi->start("123456789");
  settle();
  ImageModel& images = ffi->imageModel();
  ASSERT_NE(images.image(), nullptr);
  const auto pixel = [&](int x, int y) {
    const ImageHandle& image = images.image();
    const uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->strideBytes() + static_cast<std::size_t>(x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> red = {0, 0, 255, 255}, background = {0x40, 0x30, 0x20, 255};
  const FramePart corner{0, 0, 200, 200};
  images.showPart(corner);
  // The pointer moves outside the shown part: the frame showing it refreshes only the corner.
  runtime::start_detached(ffi->inputModel().moveMouse(901, 501));
  settle();
  ASSERT_EQ(images.image()->freshPart(), corner);
  ASSERT_EQ(pixel(901, 501), background) << "outside the shown part the picture keeps the frame before";
  const int64_t frames = released(0);
  images.showPart(FramePart{800, 400, 200, 200});
  settle();
  EXPECT_EQ(calls("session_refresh"), 1u);
  EXPECT_EQ(released(0), frames + 1) << "the peer answered the refresh with a frame";
  EXPECT_EQ(images.image()->freshPart(), (FramePart{0, 0, 1280, 720}));
  EXPECT_EQ(pixel(901, 501), red);
  EXPECT_TRUE(backdoor->parlane_test_wait_frame_released(sid().c_str(), 0, 0));
}

}  // namespace
}  // namespace velmora::ui::models
