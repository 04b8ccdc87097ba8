// The custom-cursor plug-in on a real X server (Debian's Xvfb): the cursor the plug-in shows is the X server's
// cursor, read back through XFixes (Python's ctypes on Debian's libXfixes), pixel for pixel with its hot spot.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QWidget>

#include "velmora/platform/ui_engine/custom_cursor.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::platform::ui_engine {
namespace {

// Every pixel its own opaque colour (the server keeps cursors premultiplied: opaque pixels read back unchanged).
QImage picture(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgba(x * 9, y * 13, 200 - x - y, 255));
  }
  return image;
}

std::string png_of(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

int xdotool(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  if (!process.waitForFinished(30000)) return -1;
  return process.exitCode();
}

// The server's cursor as "width height xhot yhot" and one "a r g b" line per pixel, once it has the wanted size
// (Qt hands the cursor over on its own time): bounded to 10 s.
const char* kReadCursor = R"(
import ctypes, sys, time
class Image(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort), ("serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong)), ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]
x11 = ctypes.CDLL("libX11.so.6")
xfixes = ctypes.CDLL("libXfixes.so.3")
x11.XOpenDisplay.restype = ctypes.c_void_p
xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(Image)
xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
d = x11.XOpenDisplay(None)
w, h = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 10
while True:
    im = xfixes.XFixesGetCursorImage(d).contents
    if (im.width, im.height) == (w, h) or time.monotonic() > deadline:
        break
    time.sleep(0.05)
print(im.width, im.height, im.xhot, im.yhot)
for i in range(im.width * im.height):
    p = im.pixels[i] & 0xffffffff
    print(p >> 24, (p >> 16) & 255, (p >> 8) & 255, p & 255)
)";

TEST(CustomCursorX11, TheServersCursorIsThePictureWithItsHotSpot) {
  velmora::testing_qt::qt_app();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
  runtime::ManualScheduler scheduler;
  runtime::Messenger messenger{scheduler};
  QWidget window;
  window.resize(200, 150);
  auto* view = new QWidget(&window);
  view->setGeometry(0, 0, 200, 150);
  CustomCursorPlugin plugin(messenger, &window);
  window.show();
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return window.isVisible() && window.windowHandle() != nullptr; }));
  // The pointer enters the view for real: the plug-in shows the cursor where the pointer went last.
  ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"),
                     QString::number(window.winId()), QStringLiteral("50"), QStringLiteral("40")}),
            0);
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return view->underMouse(); }, std::chrono::seconds(10)));

  const QImage image = picture(24, 16);
  auto call = [&](const std::string& method, runtime::Value::Map arguments) {
    std::optional<runtime::Reply> answer;
    messenger.send(runtime::MessengerEnd::kUi, kCustomCursorChannel,
                   runtime::MethodCall{method, runtime::Value(std::move(arguments))},
                   [&](runtime::Reply reply) { answer = std::move(reply); });
    scheduler.run_pending();
    return answer && answer->is_success();
  };
  ASSERT_TRUE(call("createCustomCursor", {{"name", "0_peer_7_3_5_24_16"},
                                          {"buffer", png_of(image)},
                                          {"width", 24},
                                          {"height", 16},
                                          {"hotX", 3.0},
                                          {"hotY", 5.0}}));
  ASSERT_TRUE(call("setCustomCursor", {{"name", "0_peer_7_3_5_24_16"}}));
  velmora::testing_qt::spin_turns(20);

  auto read = velmora::testing::run_python(kReadCursor, {"24", "16"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  std::string expected = "24 16 3 5\n";
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 24; ++x) {
      const QRgb p = image.pixel(x, y);
      expected += std::to_string(qAlpha(p)) + " " + std::to_string(qRed(p)) + " " + std::to_string(qGreen(p)) + " " +
                  std::to_string(qBlue(p)) + "\n";
    }
  }
  EXPECT_EQ(read.out, expected);
}

}  // namespace
}  // namespace velmora::platform::ui_engine
