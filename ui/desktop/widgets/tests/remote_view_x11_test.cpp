// The remote screen on a real X server (Debian's Xvfb), driven by xdotool through XTEST: the X server's keys and
// buttons reach the stand-in core as key calls with the USB HID usages of the keys pressed, and as mouse messages.
// The usages are those of the HID Usage Tables' keyboard page, keyed by python3-evdev's names of the Linux key
// codes; Python's python3-xlib says which key code the server gives each key symbol.
//
// Registered to run under xvfb-run on the X platform (QT_QPA_PLATFORM=xcb); without an X display it fails.

#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>

#include "session_test_support.hpp"
#include "velmora/platform/ui_engine/key_events.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/models/frame_copier.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/platform_info.hpp"
#include "velmora/ui/bridge/symbol_lookup.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using nlohmann::json;

// Runs xdotool with `arguments`; its exit status.
int xdotool(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  if (!process.waitForFinished(30000)) return -1;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class RemoteViewX11 : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    SessionFixture::SetUp();
    context.messenger = &messenger;
    backdoor->parlane_test_set_app_name("Velmora");
    env.isProduct = [] { return true; };
    // The window's binding reads the frames (session_get_rgba).
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    auto init = platform->init("remote,1");
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, init));
    make_session();
    ffi->frames = platform.get();
    ffi->start("123456789");
    settle();
    push(models::testing::peer_info_event(json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}), 0));
    drive(100);
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), "original");
    ASSERT_TRUE(await(set));
    view = std::make_unique<RemoteFrameView>(ffi->imageModel(), &ffi->cursorModel(), &ffi->canvasModel());
    view->setInput(&ffi->inputModel(), &stateGlobal);
    view->resize(400, 300);
    view->show();
    ASSERT_TRUE(testing_qt::spin_until([&] { return view->isVisible() && view->windowHandle() != nullptr; }));
    auto fitting = ffi->canvasModel().updateViewStyle(false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
    ASSERT_EQ(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(view->winId())}), 0);
    ASSERT_TRUE(testing_qt::spin_until([&] { return view->hasFocus(); }, std::chrono::seconds(30)));
    backdoor->parlane_test_clear_call_log();
  }
  void TearDown() override {
    view.reset();
    SessionFixture::TearDown();
    platform.reset();
  }
  // Waits until the core has `count` calls of `fn`.
  json calls(const std::string& fn, std::size_t count) {
    testing_qt::spin_until(
        [&] {
          settle();
          return backdoor->calls_of(fn).size() >= count;
        },
        std::chrono::seconds(30));
    return backdoor->calls_of(fn);
  }
  // The view's window as the X server shows it (ImageMagick's import), its pixels read by PIL: [[r, g, b], ...] row
  // by row over the rectangle.
  json screen_pixels(int left, int top, int width, int height) {
    const std::string file = (shots.path() / ("shot" + std::to_string(++shot_count) + ".png")).string();
    QProcess import;
    import.start(QStringLiteral("/usr/bin/import"),
                 {QStringLiteral("-window"), QString::number(view->winId()), QString::fromStdString(file)});
    if (!import.waitForFinished(60000) || import.exitCode() != 0) {
      ADD_FAILURE() << "import failed: " << import.readAllStandardError().toStdString();
      return json();
    }
    auto python = velmora::testing::run_python(
        "import json, sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
        "l, t, w, h = map(int, sys.argv[2:6])\n"
        "print(json.dumps([list(im.getpixel((x, y))) for y in range(t, t + h) for x in range(l, l + w)]))\n",
        {file, std::to_string(left), std::to_string(top), std::to_string(width), std::to_string(height)});
    if (python.exit_code != 0) {
      ADD_FAILURE() << python.err;
      return json();
    }
    return json::parse(python.out);
  }
  // The session's first display rendered into a texture of the plug-in, which the view then draws instead of the
  // decoded frames.
  platform::ui_engine::RgbaTexture* use_texture() {
    if (!backdoor->parlane_test_push_texture(sid().c_str(), 0, false)) return nullptr;
    settle();
    const models::TextureControl* control = ffi->textureModel().control(0);
    if (control == nullptr || control->textureId() < 0) return nullptr;
    platform::ui_engine::RgbaTexture* texture = plugin.texture(control->textureId());
    if (texture == nullptr) return nullptr;
    view->textureFrame = [texture](const platform::ui_engine::TextureFrameUse& use) { texture->readFrame(use); };
    QObject::connect(&plugin, &platform::ui_engine::TextureRgbaPlugin::frameWritten, view.get(),
                     [v = view.get()](qint64) { v->update(); });
    return texture;
  }
  // The view's window as a screenshot: the size of what is not black, its left edge, and whether its top is 37 or
  // 38 (a 1920 x 1080 picture fitted into 400 x 300, centred).
  std::string lit_box() {
    const std::string file = (shots.path() / ("box" + std::to_string(++shot_count) + ".png")).string();
    QProcess import;
    import.start(QStringLiteral("/usr/bin/import"),
                 {QStringLiteral("-window"), QString::number(view->winId()), QString::fromStdString(file)});
    if (!import.waitForFinished(60000) || import.exitCode() != 0) return "import failed";
    auto python = velmora::testing::run_python(
        "import sys\nfrom PIL import Image\n"
        "l, t, r, b = Image.open(sys.argv[1]).convert('L').point(lambda v: 255 if v > 128 else 0).getbbox()\n"
        "print(r - l, b - t, l, t in (37, 38))\n",
        {file});
    return python.exit_code == 0 ? python.out : python.err;
  }
  // Waits until the view painted a new frame and the server has it.
  void painted(uint64_t before) {
    ASSERT_TRUE(testing_qt::spin_until([&] {
      settle();
      return view->paintedFrames() > before;
    }));
    // The backing store reaches the server on the loop's next turns.
    testing_qt::spin_turns(20);
  }
  std::unique_ptr<models::PlatformFFI> platform;
  runtime::Messenger messenger{scheduler};
  platform::ui_engine::TextureRgbaPlugin plugin{messenger};
  velmora::testing::TempDir shots;
  int shot_count = 0;
  std::unique_ptr<RemoteFrameView> view;
};

// A w x h frame in the core's byte order whose every pixel has its own colour.
std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      out.insert(out.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11), static_cast<uint8_t>(x + y * 3), 255});
    }
  }
  return out;
}
json pattern_rgb(const std::vector<uint8_t>& bgra, int w, int left, int top, int width, int height) {
  json out = json::array();
  for (int y = top; y < top + height; ++y) {
    for (int x = left; x < left + width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
      out.push_back({bgra[i + 2], bgra[i + 1], bgra[i]});
    }
  }
  return out;
}

TEST_F(RemoteViewX11, FramesShowOnTheScreenPixelForPixelAtOriginalAndHalfSizedWhenFitted) {
  // "original": one remote pixel on one pixel; with the canvas at the view's corner the display's top-left 40 x 20
  // pixels are the view's.
  const std::vector<uint8_t> bytes = pattern(1920, 1080);
  uint64_t before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, bytes.data()));
  painted(before);
  // The first picture places the canvas anew: the view's pixel (x, y) is the display's (x - cx, y - cy).
  const int cx = static_cast<int>(ffi->canvasModel().x());
  const int cy = static_cast<int>(ffi->canvasModel().y());
  ASSERT_LE(cx, 0);
  ASSERT_LE(cy, 0);
  EXPECT_EQ(screen_pixels(0, 0, 40, 20), pattern_rgb(bytes, 1920, -cx, -cy, 40, 20)) << cx << "," << cy;
  EXPECT_EQ(screen_pixels(100, 200, 8, 4), pattern_rgb(bytes, 1920, 100 - cx, 200 - cy, 8, 4));

  // Fitted ("adaptive"): the whole 1920 x 1080 display in the 400 x 300 view, 400 x 225 and centred; PIL's bounding
  // box of what is not black.
  auto set = impl->sessionSetViewStyle(ffi->sessionId(), "adaptive");
  ASSERT_TRUE(await(set));
  auto fitting = ffi->canvasModel().updateViewStyle(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  const std::vector<uint8_t> white(static_cast<std::size_t>(1920) * 1080 * 4, 0xFF);
  // The first frame went back to the core before the next comes.
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return backdoor->parlane_test_frames_released(sid().c_str(), 0) >= 1;
  }));
  before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, white.data()));
  painted(before);
  const std::string file = (shots.path() / "fitted.png").string();
  QProcess import;
  import.start(QStringLiteral("/usr/bin/import"),
               {QStringLiteral("-window"), QString::number(view->winId()), QString::fromStdString(file)});
  ASSERT_TRUE(import.waitForFinished(60000));
  auto python = velmora::testing::run_python(
      "import sys\nfrom PIL import Image\n"
      "l, t, r, b = Image.open(sys.argv[1]).convert('L').point(lambda v: 255 if v > 128 else 0).getbbox()\n"
      "print(r - l, b - t, l, t in (37, 38))\n",
      {file});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  // 400 x 225 at the left edge, centred: 37.5 from the top.
  EXPECT_EQ(python.out, "400 225 0 True\n");
}

// A frame with fewer bytes than its display needs, after a good one: the picture is cleared, so the screen shows
// none of either frame (the view is all background), and the core's slot of the refused frame still goes back.
TEST_F(RemoteViewX11, AWrongSizeFrameLeavesNoPictureOnTheScreenAndIsStillReleased) {
  const std::vector<uint8_t> bytes = pattern(1920, 1080);
  const uint64_t before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, bytes.data()));
  painted(before);
  const int cx = static_cast<int>(ffi->canvasModel().x());
  const int cy = static_cast<int>(ffi->canvasModel().y());
  ASSERT_EQ(screen_pixels(0, 0, 40, 20), pattern_rgb(bytes, 1920, -cx, -cy, 40, 20)) << "the good frame shows first";
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return backdoor->parlane_test_frames_released(sid().c_str(), 0) == 1;
  }));

  // Half the rows: 1920 x 540 x 4 bytes for the 1920 x 1080 display.
  const std::vector<uint8_t> white(static_cast<std::size_t>(1920) * 540 * 4, 0xFF);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 540, white.data()));
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return backdoor->parlane_test_frames_released(sid().c_str(), 0) == 2 && ffi->imageModel().image() == nullptr;
  })) << "released " << backdoor->parlane_test_frames_released(sid().c_str(), 0);
  EXPECT_TRUE(logged("instantiateCodec failed: the buffer holds 4147200 bytes, a 1920x1080 image needs 8294400"));
  // The view repaints its background on the loop's next turns: the screen is read until nothing is lit there (PIL
  // finds no box of pixels that are not black), or it fails with what is still lit.
  std::string lit;
  ASSERT_TRUE(testing_qt::spin_until(
      [&] {
        settle();
        const std::string file = (shots.path() / ("cleared" + std::to_string(++shot_count) + ".png")).string();
        QProcess import;
        import.start(QStringLiteral("/usr/bin/import"),
                     {QStringLiteral("-window"), QString::number(view->winId()), QString::fromStdString(file)});
        if (!import.waitForFinished(60000) || import.exitCode() != 0) return false;
        auto python = velmora::testing::run_python(
            "import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).convert('RGB').getbbox())\n", {file});
        lit = python.exit_code == 0 ? python.out : python.err;
        return lit == "None\n";
      },
      std::chrono::seconds(20)))
      << "still lit: " << lit;
  EXPECT_EQ(ffi->imageModel().image(), nullptr);
}

// The window's copier takes the frames off the UI thread (each frame shown from the core's memory until its copy
// ended): they reach the screen as the others do, and the next one after the slot went back.
TEST_F(RemoteViewX11, FramesCopiedOffTheUiThreadShowPixelForPixel) {
  models::ThreadFrameCopier copier(scheduler, 1);
  context.frameCopier = &copier;
  struct Reset {
    models::SessionContext& context;
    ~Reset() { context.frameCopier = nullptr; }
  } reset{context};
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> bytes = pattern(1920, 1080);
    // The second frame has the colours inverted: a picture left showing the first one would not pass.
    if (round == 1) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 4 != 3) bytes[i] = static_cast<uint8_t>(255 - bytes[i]);
      }
    }
    const uint64_t before = view->paintedFrames();
    ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, bytes.data())) << round;
    painted(before);
    ASSERT_TRUE(testing_qt::spin_until([&] {
      settle();
      return backdoor->parlane_test_frames_released(sid().c_str(), 0) == round + 1;
    })) << round;
    ASSERT_NE(ffi->imageModel().image(), nullptr);
    EXPECT_FALSE(ffi->imageModel().image()->borrowed()) << round;
    // The first picture places the canvas: the view's pixel (x, y) is the display's (x - cx, y - cy).
    const int cx = static_cast<int>(ffi->canvasModel().x());
    const int cy = static_cast<int>(ffi->canvasModel().y());
    EXPECT_EQ(screen_pixels(0, 0, 40, 20), pattern_rgb(bytes, 1920, -cx, -cy, 40, 20)) << round;
  }
  ffi->imageModel().waitForFrameCopies();
}

// Run again with QT_SCALE_FACTOR=2 (a test of its own in the list): "original" puts one remote pixel on one pixel of
// the screen, not on two by two; at scale factor 1 it is the plain case.
TEST_F(RemoteViewX11, AtOriginalOneRemotePixelIsOneScreenPixelAtAnyScaleFactor) {
  const double ratio = view->devicePixelRatioF();
  const char* factor = std::getenv("QT_SCALE_FACTOR");
  if (factor != nullptr) {
    ASSERT_EQ(ratio, std::stod(factor)) << "the scale factor did not reach the view";
  }
  const std::vector<uint8_t> bytes = pattern(1920, 1080);
  const uint64_t before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, bytes.data()));
  painted(before);
  EXPECT_DOUBLE_EQ(ffi->canvasModel().scale(), 1 / ratio);
  // The canvas's offset is in the view's logical pixels: the screen's pixel (x, y) shows the display's
  // (x - cx * ratio, y - cy * ratio).
  const int cx = static_cast<int>(ffi->canvasModel().x() * ratio);
  const int cy = static_cast<int>(ffi->canvasModel().y() * ratio);
  ASSERT_LE(cx, 0);
  ASSERT_LE(cy, 0);
  EXPECT_EQ(screen_pixels(0, 0, 40, 20), pattern_rgb(bytes, 1920, -cx, -cy, 40, 20)) << cx << "," << cy << " at " << ratio;
  EXPECT_EQ(screen_pixels(300, 200, 8, 4), pattern_rgb(bytes, 1920, 300 - cx, 200 - cy, 8, 4)) << ratio;
}

TEST_F(RemoteViewX11, TexturesShowOnTheScreenLikeDecodedFrames) {
  platform::ui_engine::RgbaTexture* texture = use_texture();
  ASSERT_NE(texture, nullptr);
  ffi->canvasModel().update(0, 0, 1);
  const std::vector<uint8_t> bytes = pattern(1920, 1080);
  const uint64_t before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, bytes.data()));
  painted(before);
  EXPECT_EQ(texture->framesWritten(), 1u);
  EXPECT_EQ(screen_pixels(0, 0, 40, 20), pattern_rgb(bytes, 1920, 0, 0, 40, 20));
}

// Fitted ("adaptive"), a texture's frame shows as a decoded one does: the whole display half sized in the view,
// 400 x 225 and centred.
TEST_F(RemoteViewX11, TexturesShowHalfSizedWhenFitted) {
  platform::ui_engine::RgbaTexture* texture = use_texture();
  ASSERT_NE(texture, nullptr);
  auto set = impl->sessionSetViewStyle(ffi->sessionId(), "adaptive");
  ASSERT_TRUE(await(set));
  auto fitting = ffi->canvasModel().updateViewStyle(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  const std::vector<uint8_t> white(static_cast<std::size_t>(1920) * 1080 * 4, 0xFF);
  const uint64_t before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, white.data()));
  painted(before);
  EXPECT_EQ(texture->framesWritten(), 1u);
  EXPECT_EQ(lit_box(), "400 225 0 True\n");
}

// Run again with QT_SCALE_FACTOR=2 (in the same list entry as the decoded frames' check): at "original" a texture's
// frame puts one remote pixel on one pixel of the screen too.
TEST_F(RemoteViewX11, TexturesAtOriginalPutOneRemotePixelOnOneScreenPixelAtAnyScaleFactor) {
  const double ratio = view->devicePixelRatioF();
  const char* factor = std::getenv("QT_SCALE_FACTOR");
  if (factor != nullptr) {
    ASSERT_EQ(ratio, std::stod(factor)) << "the scale factor did not reach the view";
  }
  platform::ui_engine::RgbaTexture* texture = use_texture();
  ASSERT_NE(texture, nullptr);
  auto fitting = ffi->canvasModel().updateViewStyle(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  const std::vector<uint8_t> bytes = pattern(1920, 1080);
  const uint64_t before = view->paintedFrames();
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, bytes.data()));
  painted(before);
  EXPECT_EQ(texture->framesWritten(), 1u);
  EXPECT_DOUBLE_EQ(ffi->canvasModel().scale(), 1 / ratio);
  const int cx = static_cast<int>(ffi->canvasModel().x() * ratio);
  const int cy = static_cast<int>(ffi->canvasModel().y() * ratio);
  ASSERT_LE(cx, 0);
  ASSERT_LE(cy, 0);
  EXPECT_EQ(screen_pixels(0, 0, 40, 20), pattern_rgb(bytes, 1920, -cx, -cy, 40, 20)) << cx << "," << cy << " at " << ratio;
  EXPECT_EQ(screen_pixels(300, 200, 8, 4), pattern_rgb(bytes, 1920, 300 - cx, 200 - cy, 8, 4)) << ratio;
}

TEST_F(RemoteViewX11, TheCoreMovesThePointerOnTheXServerAndSaysWhetherItLanded) {
  auto placed = impl->mainSetCursorPosition(200, 100);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  QProcess where;
  where.start(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
  ASSERT_TRUE(where.waitForFinished(30000));
  EXPECT_TRUE(QString::fromUtf8(where.readAllStandardOutput()).startsWith(QStringLiteral("x:200 y:100 ")));
  // Off the 1280 x 1024 screen the server keeps the pointer on it: not landed.
  auto off = impl->mainSetCursorPosition(5000, 5000);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

// The keys pressed: the key symbol xdotool names, the Linux key's name, its keyboard-page usage id.
struct KeyCase {
  const char* keysym;
  const char* evdev;
  int usage;
};
const KeyCase kKeys[] = {
    {"a", "KEY_A", 0x04},           {"z", "KEY_Z", 0x1D},           {"1", "KEY_1", 0x1E},
    {"0", "KEY_0", 0x27},           {"Return", "KEY_ENTER", 0x28},  {"Escape", "KEY_ESC", 0x29},
    {"BackSpace", "KEY_BACKSPACE", 0x2A}, {"Tab", "KEY_TAB", 0x2B}, {"space", "KEY_SPACE", 0x2C},
    {"minus", "KEY_MINUS", 0x2D},   {"bracketleft", "KEY_LEFTBRACE", 0x2F}, {"semicolon", "KEY_SEMICOLON", 0x33},
    {"grave", "KEY_GRAVE", 0x35},   {"slash", "KEY_SLASH", 0x38},   {"F1", "KEY_F1", 0x3A},
    {"F12", "KEY_F12", 0x45},       {"Home", "KEY_HOME", 0x4A},     {"Delete", "KEY_DELETE", 0x4C},
    {"Right", "KEY_RIGHT", 0x4F},   {"Up", "KEY_UP", 0x52},         {"KP_Enter", "KEY_KPENTER", 0x58},
    {"KP_Add", "KEY_KPPLUS", 0x57}, {"KP_Divide", "KEY_KPSLASH", 0x54},
    {"Shift_L", "KEY_LEFTSHIFT", 0xE1}, {"Shift_R", "KEY_RIGHTSHIFT", 0xE5},
    {"Control_L", "KEY_LEFTCTRL", 0xE0}, {"Control_R", "KEY_RIGHTCTRL", 0xE4},
    {"Alt_L", "KEY_LEFTALT", 0xE2}, {"Super_L", "KEY_LEFTMETA", 0xE3},
};

TEST_F(RemoteViewX11, KeysArriveWithTheirUsagesAndTheLockState) {
  // The X server's key code of each symbol, less 8, is the Linux code python3-evdev names.
  std::string names, syms;
  for (const KeyCase& k : kKeys) {
    names += std::string(names.empty() ? "" : ",") + k.evdev;
    syms += std::string(syms.empty() ? "" : ",") + k.keysym;
  }
  auto python = velmora::testing::run_python(
      "import json, sys\nfrom evdev import ecodes\nfrom Xlib import XK, display\nd = display.Display()\n"
      "out = {}\nfor n, s in zip(sys.argv[1].split(','), sys.argv[2].split(',')):\n"
      "    out[n] = [ecodes.ecodes[n], d.keysym_to_keycode(XK.string_to_keysym(s)) - 8]\nprint(json.dumps(out))\n",
      {names, syms});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const json codes = json::parse(python.out);
  for (const KeyCase& k : kKeys) EXPECT_EQ(codes[k.evdev][0], codes[k.evdev][1]) << k.evdev;

  // Each key's press and release carry its usage (xdotool may press the first key of a modifier around another).
  std::size_t seen = 0;
  for (const KeyCase& k : kKeys) {
    ASSERT_EQ(xdotool({QStringLiteral("key"), QString::fromLatin1(k.keysym)}), 0) << k.keysym;
    auto released = [&](const json& sent) {
      for (std::size_t i = seen; i < sent.size(); ++i) {
        if (sent[i]["args"]["usbHid"] == k.usage && sent[i]["args"]["downOrUp"] == false) return true;
      }
      return false;
    };
    ASSERT_TRUE(testing_qt::spin_until(
        [&] {
          settle();
          return released(backdoor->calls_of("session_handle_ui_key_event"));
        },
        std::chrono::seconds(30)))
        << k.keysym << ": " << backdoor->calls_of("session_handle_ui_key_event").dump();
    const json sent = backdoor->calls_of("session_handle_ui_key_event");
    bool pressed = false;
    for (std::size_t i = seen; i < sent.size(); ++i) {
      const int usage = sent[i]["args"]["usbHid"];
      if (usage == k.usage && sent[i]["args"]["downOrUp"] == true) pressed = true;
      EXPECT_TRUE(usage == k.usage || (usage >= 0xE0 && usage <= 0xE7)) << k.keysym << " sent " << usage;
    }
    EXPECT_TRUE(pressed) << k.keysym;
    seen = sent.size();
  }
  std::size_t expected = seen;
  // A shifted letter types its capital; a held key repeats as presses without releases between them.
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("shift+b")}), 0);
  json sent = calls("session_handle_ui_key_event", expected + 4);
  ASSERT_GE(sent.size(), expected + 4);
  EXPECT_EQ(sent[expected + 1]["args"]["character"], "B");
  EXPECT_EQ(sent[expected + 1]["args"]["usbHid"], 0x05);
  expected = sent.size();
  // Caps Lock on: the next key carries its bit (2) from the server's indicators; off again after.
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock"), QStringLiteral("a")}), 0);
  sent = calls("session_handle_ui_key_event", expected + 4);
  ASSERT_GE(sent.size(), expected + 4);
  EXPECT_EQ(sent[expected + 2]["args"]["lockModes"].get<int>() & 2, 2);
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")}), 0);
  sent = calls("session_handle_ui_key_event", expected + 6);
  expected = sent.size();

  // A held key: the server's auto-repeat (a release and a press each time) reaches the core as presses only, and
  // one release when the key comes up. The server (Debian's Xvfb has XKB) must have agreed to send no releases
  // between the repeats: Qt's own look-ahead for them fails on a busy machine.
  ASSERT_TRUE(platform::ui_engine::request_detectable_auto_repeat());
  ASSERT_EQ(xdotool({QStringLiteral("keydown"), QStringLiteral("j")}), 0);
  sent = calls("session_handle_ui_key_event", expected + 3);
  ASSERT_EQ(xdotool({QStringLiteral("keyup"), QStringLiteral("j")}), 0);
  ASSERT_TRUE(testing_qt::spin_until(
      [&] {
        settle();
        const json all = backdoor->calls_of("session_handle_ui_key_event");
        return !all.empty() && all.back()["args"]["downOrUp"] == false;
      },
      std::chrono::seconds(30)));
  sent = backdoor->calls_of("session_handle_ui_key_event");
  ASSERT_GE(sent.size(), expected + 4);
  for (std::size_t i = expected; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["args"]["usbHid"], 0x0D) << i;
    EXPECT_EQ(sent[i]["args"]["downOrUp"], true) << "a release between the repeats, at " << i;
  }
  EXPECT_EQ(sent.back()["args"]["usbHid"], 0x0D);
}

// Sets an XKB indicator of the X server by its name, on or off, through libX11 (what `xset led named` does): Xvfb's
// keymap has no key that drives Scroll Lock.
constexpr const char* kSetIndicator =
    "import ctypes, sys\n"
    "x = ctypes.CDLL('libX11.so.6')\n"
    "x.XOpenDisplay.restype = ctypes.c_void_p\n"
    "x.XOpenDisplay.argtypes = [ctypes.c_char_p]\n"
    "x.XInternAtom.restype = ctypes.c_ulong\n"
    "x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]\n"
    "x.XkbSetNamedIndicator.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,"
    " ctypes.c_void_p]\n"
    "x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]\n"
    "x.XCloseDisplay.argtypes = [ctypes.c_void_p]\n"
    "d = x.XOpenDisplay(None)\n"
    "ok = x.XkbSetNamedIndicator(d, x.XInternAtom(d, sys.argv[1].encode(), 0), 1, int(sys.argv[2]), 0, None)\n"
    "x.XSync(d, 0)\n"
    "x.XCloseDisplay(d)\n"
    "sys.exit(0 if ok else 1)\n";

// The lock state each key carries, from the server's indicators: each lock alone, and two together (2 + 8). A lock
// is switched by its key where the keymap has one, else by setting the indicator; an "a" typed then has its bits,
// and once the locks are off again none.
TEST_F(RemoteViewX11, EachLockKeysBitArrivesWithTheNextKey) {
  struct Lock {
    const char* key;        // the key symbol xdotool presses, or none
    const char* indicator;  // the indicator set directly when there is no key
  };
  const Lock caps{"Caps_Lock", nullptr}, num{"Num_Lock", nullptr}, scroll{nullptr, "Scroll Lock"};
  struct LockCase {
    const char* name;
    std::vector<Lock> locks;
    int bits;
  };
  const LockCase cases[] = {
      {"Caps Lock", {caps}, 2},
      {"Num Lock", {num}, 4},
      {"Scroll Lock", {scroll}, 8},
      {"Caps Lock and Scroll Lock", {caps, scroll}, 10},
  };
  const auto switch_lock = [&](const Lock& lock, bool on) {
    if (lock.key != nullptr) return xdotool({QStringLiteral("key"), QString::fromLatin1(lock.key)}) == 0;
    return velmora::testing::run_python(kSetIndicator, {lock.indicator, on ? "1" : "0"}).exit_code == 0;
  };
  // The lock bits of the next press of "a".
  const auto bits_of_a = [&]() -> std::optional<int> {
    const std::size_t before = backdoor->calls_of("session_handle_ui_key_event").size();
    if (xdotool({QStringLiteral("key"), QStringLiteral("a")}) != 0) return std::nullopt;
    std::optional<int> bits;
    testing_qt::spin_until(
        [&] {
          settle();
          const json sent = backdoor->calls_of("session_handle_ui_key_event");
          for (std::size_t i = before; i < sent.size(); ++i) {
            if (sent[i]["args"]["usbHid"] == 0x04 && sent[i]["args"]["downOrUp"] == true) {
              bits = sent[i]["args"]["lockModes"].get<int>();
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
    return bits;
  };
  for (const LockCase& c : cases) {
    for (const Lock& lock : c.locks) ASSERT_TRUE(switch_lock(lock, true)) << c.name;
    EXPECT_EQ(bits_of_a(), c.bits) << c.name << " on";
    for (const Lock& lock : c.locks) ASSERT_TRUE(switch_lock(lock, false)) << c.name;
    EXPECT_EQ(bits_of_a(), 0) << c.name << " off again";
  }
  // Num Lock's own key reaches the core as its usage.
  bool num_lock_sent = false;
  for (const json& call : backdoor->calls_of("session_handle_ui_key_event")) {
    if (call["args"]["usbHid"] == 0x53) num_lock_sent = true;
  }
  EXPECT_TRUE(num_lock_sent) << "KEY_NUMLOCK's usage";
}

// Qt's messages while a check runs, from whichever thread logs them.
class QtMessages {
 public:
  QtMessages() {
    std::lock_guard lock(mutex());
    lines().clear();
    previous_ = qInstallMessageHandler(&QtMessages::keep);
  }
  ~QtMessages() { qInstallMessageHandler(previous_); }
  QtMessages(const QtMessages&) = delete;
  QtMessages& operator=(const QtMessages&) = delete;
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex());
    return lines();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> kept;
    return kept;
  }
  static void keep(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard lock(mutex());
    lines().push_back(message.toStdString());
  }
  QtMessageHandler previous_ = nullptr;
};

// What is typed reaches the peer, and no log keeps it: the core's call-log file writes each key call's character as
// "***", and no line the window logs (its own log and Qt's messages) quotes a typed character or the typed text.
TEST_F(RemoteViewX11, TypedCharactersReachThePeerButNoLogKeepsThem) {
  const char* call_log = std::getenv("PARLANE_CALL_LOG");
  ASSERT_TRUE(call_log != nullptr && *call_log != '\0') << "registered with PARLANE_CALL_LOG";
  velmora::testing::write_file(call_log, "");  // the core appends to it
  QtMessages qt;
  const std::vector<std::string> typed{"Q", "z", "7", ";", "#"};
  ASSERT_EQ(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("Qz7;#")}), 0);
  const auto characters = [&] {
    std::vector<std::string> out;
    for (const json& call : backdoor->calls_of("session_handle_ui_key_event")) {
      if (!call["args"]["character"].get<std::string>().empty()) out.push_back(call["args"]["character"]);
    }
    return out;
  };
  ASSERT_TRUE(testing_qt::spin_until(
      [&] {
        settle();
        const json all = backdoor->calls_of("session_handle_ui_key_event");
        return characters().size() >= typed.size() && all.back()["args"]["downOrUp"] == false;
      },
      std::chrono::seconds(30)))
      << backdoor->calls_of("session_handle_ui_key_event").dump();
  EXPECT_EQ(characters(), typed) << "the peer gets what was typed";
  const std::size_t sent = backdoor->calls_of("session_handle_ui_key_event").size();

  std::size_t written = 0;
  std::istringstream file(velmora::testing::read_file(call_log));
  for (std::string line; std::getline(file, line);) {
    const json entry = json::parse(line);
    EXPECT_EQ(line.find("Qz7"), std::string::npos) << line;
    if (entry["fn"] != "session_handle_ui_key_event") continue;
    ++written;
    const std::string character = entry["args"]["character"];
    EXPECT_TRUE(character.empty() || character == "***") << line;
  }
  EXPECT_EQ(written, sent) << "each key call is in the file";

  std::vector<std::string> lines = log;
  for (std::string& line : qt.taken()) lines.push_back(std::move(line));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Qz7"), std::string::npos) << line;
    for (const std::string& c : typed) EXPECT_EQ(line.find('"' + c + '"'), std::string::npos) << line;
  }
}

TEST_F(RemoteViewX11, ButtonsAndTheWheelArriveAsMouseMessages) {
  const QString window_id = QString::number(view->winId());
  ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_id, QStringLiteral("50"),
                     QStringLiteral("60")}),
            0);
  calls("session_send_mouse", 1);
  backdoor->parlane_test_clear_call_log();
  // Buttons 1, 2, 3, 8 and 9, then the wheel's 4, 5, 6 and 7.
  for (const char* button : {"1", "2", "3", "8", "9", "4", "5", "6", "7"}) {
    ASSERT_EQ(xdotool({QStringLiteral("click"), QString::fromLatin1(button)}), 0) << button;
  }
  const json sent = calls("session_send_mouse", 14);
  ASSERT_EQ(sent.size(), 14u);
  std::vector<std::string> messages;
  for (const auto& call : sent) messages.push_back(call["args"]["msg"]);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"({"buttons":"left","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"left","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"wheel","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"wheel","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"right","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"right","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"back","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"back","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"forward","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"forward","type":"up","x":"0","y":"0"})",
                          R"({"type":"wheel","x":"0","y":"1"})",
                          R"({"type":"wheel","x":"0","y":"-1"})",
                          R"({"type":"wheel","x":"1","y":"0"})",
                          R"({"type":"wheel","x":"-1","y":"0"})",
                      }));
  // Python reads every message as an object of texts.
  auto python = velmora::testing::run_python(
      "import json, sys\nprint(all(all(isinstance(v, str) for v in json.loads(m).values()) for m in sys.argv[1:]))\n",
      messages);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "True\n");
}

// Held modifier keys (xdotool's keydown) with a hover, a click, a drag and the wheel, in product mode (the messages
// queued one after another) and outside it (each sent at once; keys reach the view's input there with "Input
// source 2"): every mouse message but the wheel's carries the held modifiers after its own keys, in the order ctrl,
// shift, alt, command whatever order they were pressed in, each the text "true"; the wheel's has none, and stays
// vertical with Alt held. Python's `json` reads the messages, keys in order (a position as "int" when it is the
// text of a whole number: the canvas follows the pointer at "original").
TEST_F(RemoteViewX11, HeldModifiersFollowEachMouseMessageButTheWheelsInBothModes) {
  struct ModifierCase {
    std::vector<const char*> pressed;  // xdotool's key names, in the order pressed
    std::vector<const char*> sent;     // the message keys they give
  };
  const ModifierCase modifier_cases[] = {
      {{"shift"}, {"shift"}},
      {{"alt", "ctrl"}, {"ctrl", "alt"}},
      {{"super", "shift"}, {"shift", "command"}},
  };
  const QString window_id = QString::number(view->winId());
  const auto move_to = [&](int x, int y) {
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_id, QString::number(x),
                    QString::number(y)});
  };
  int step = 0;
  for (const bool product : {true, false}) {
    env.isProduct = [product] { return product; };
    if (!product) {
      auto source = context.stateGlobal.setInputSource(impl.get(), ffi->sessionId(), "Input source 2");
      ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, source));
    }
    for (const ModifierCase& c : modifier_cases) {
      const std::string name = std::string(product ? "product " : "outside ") + c.sent.front();
      // Away from where the last case ended, with nothing held: not part of the case.
      ASSERT_EQ(move_to(200, 250 - 10 * step), 0);
      calls("session_send_mouse", 1);
      settle();
      backdoor->parlane_test_clear_call_log();
      const int x = 40 + 30 * step;
      const int y = 50 + 20 * step;
      ++step;
      for (const char* key : c.pressed) ASSERT_EQ(xdotool({QStringLiteral("keydown"), QString::fromLatin1(key)}), 0);
      ASSERT_EQ(move_to(x, y), 0) << name;
      ASSERT_EQ(xdotool({QStringLiteral("click"), QStringLiteral("1")}), 0) << name;
      ASSERT_EQ(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}), 0) << name;
      ASSERT_EQ(move_to(x + 25, y + 15), 0) << name;
      ASSERT_EQ(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}), 0) << name;
      ASSERT_EQ(xdotool({QStringLiteral("click"), QStringLiteral("5")}), 0) << name;
      for (const char* key : c.pressed) ASSERT_EQ(xdotool({QStringLiteral("keyup"), QString::fromLatin1(key)}), 0);
      const json sent = calls("session_send_mouse", 7);
      std::vector<std::string> messages;
      for (const auto& call : sent) messages.push_back(call["args"]["msg"]);
      auto python = velmora::testing::run_python(
          "import json, sys\n"
          "def shown(k, v):\n"
          "    return 'int' if k in ('x', 'y') and v not in ('0', '-1', '1') and str(int(v)) == v else v\n"
          "print(json.dumps([[[k, shown(k, v)] for k, v in json.loads(m).items()] for m in sys.argv[1:]]))\n",
          messages);
      ASSERT_EQ(python.exit_code, 0) << python.err;

      const auto message = [&](std::vector<std::pair<std::string, std::string>> own, bool modified) {
        json pairs = json::array();
        for (auto& [key, value] : own) pairs.push_back({key, value});
        if (modified) {
          for (const char* key : c.sent) pairs.push_back({key, "true"});
        }
        return pairs;
      };
      const json expected = json::array({
          message({{"buttons", ""}, {"type", ""}, {"x", "int"}, {"y", "int"}}, true),
          message({{"buttons", "left"}, {"type", "down"}, {"x", "0"}, {"y", "0"}}, true),
          message({{"buttons", "left"}, {"type", "up"}, {"x", "0"}, {"y", "0"}}, true),
          message({{"buttons", "left"}, {"type", "down"}, {"x", "0"}, {"y", "0"}}, true),
          message({{"buttons", "left"}, {"type", ""}, {"x", "int"}, {"y", "int"}}, true),
          message({{"buttons", "left"}, {"type", "up"}, {"x", "0"}, {"y", "0"}}, true),
          message({{"type", "wheel"}, {"x", "0"}, {"y", "-1"}}, false),
      });
      EXPECT_EQ(json::parse(python.out), expected) << name;
      settle();
    }
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
