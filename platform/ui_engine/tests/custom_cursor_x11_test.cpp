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
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing_qt/x11_cursor.hpp"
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

  const velmora::testing_qt::X11Cursor read = velmora::testing_qt::read_x11_cursor(24, 16);
  ASSERT_TRUE(read.error.empty()) << read.error;
  EXPECT_EQ((std::vector<int>{read.width, read.height, read.xhot, read.yhot}), (std::vector<int>{24, 16, 3, 5}));
  std::vector<uint32_t> expected;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 24; ++x) expected.push_back(image.pixel(x, y));
  }
  EXPECT_EQ(read.argb, expected);
}

}  // namespace
}  // namespace velmora::platform::ui_engine
