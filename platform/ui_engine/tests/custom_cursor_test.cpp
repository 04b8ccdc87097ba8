// The custom-cursor plug-in over the messenger: a PNG registered under a name becomes a cursor with its hot spot,
// shown on the widget the pointer entered last; unknown names and bytes that are no PNG are refused.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QEnterEvent>
#include <QImage>
#include <QWidget>

#include "velmora/platform/ui_engine/custom_cursor.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::platform::ui_engine {
namespace {

std::string png_of(int width, int height, QRgb colour) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

class CustomCursorTest : public ::testing::Test {
 protected:
  void SetUp() override { velmora::testing_qt::qt_app(); }

  runtime::Reply call(const std::string& method, runtime::Value::Map arguments) {
    std::optional<runtime::Reply> answer;
    messenger.send(runtime::MessengerEnd::kUi, kCustomCursorChannel,
                   runtime::MethodCall{method, runtime::Value(std::move(arguments))},
                   [&](runtime::Reply reply) { answer = std::move(reply); });
    scheduler.run_pending();
    EXPECT_TRUE(answer.has_value()) << method;
    return answer ? *answer : runtime::Reply::not_implemented();
  }
  void enter(QWidget& widget) {
    QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&widget, &event);
  }

  runtime::ManualScheduler scheduler;
  runtime::Messenger messenger{scheduler};
};

TEST_F(CustomCursorTest, ARegisteredCursorShowsOnTheWidgetThePointerEntered) {
  QWidget window;
  auto* view = new QWidget(&window);
  auto* other = new QWidget(&window);
  QWidget elsewhere;
  CustomCursorPlugin plugin(messenger, &window);
  runtime::Reply created = call("createCustomCursor", {{"name", "0_peer_7_1_1_24_16"},
                                                       {"buffer", png_of(24, 16, qRgba(255, 0, 0, 128))},
                                                       {"width", 24},
                                                       {"height", 16},
                                                       {"hotX", 3.0},
                                                       {"hotY", 5.0}});
  ASSERT_TRUE(created.is_success());
  EXPECT_EQ(*created.value().as_string(), "0_peer_7_1_1_24_16");

  enter(elsewhere);  // another window's widget is not this window's place
  enter(*view);
  ASSERT_TRUE(call("setCustomCursor", {{"name", "0_peer_7_1_1_24_16"}}).is_success());
  EXPECT_EQ(plugin.shownOn(), view);
  EXPECT_EQ(view->cursor().pixmap().size(), QSize(24, 16));
  EXPECT_EQ(view->cursor().hotSpot(), QPoint(3, 5));
  EXPECT_EQ(view->cursor().pixmap().toImage().pixelColor(0, 0).red(), 255);
  EXPECT_NE(other->cursor().pixmap().size(), QSize(24, 16));

  struct Case {
    const char* method;
    runtime::Value::Map arguments;
    bool succeeds;
    const char* what;
  } cases[] = {
      {"setCustomCursor", {{"name", "nobody"}}, false, "an unknown name"},
      {"createCustomCursor", {{"name", "bad"}, {"buffer", std::string("not a png")}}, false, "bytes that are no PNG"},
      {"createCustomCursor", {{"buffer", png_of(2, 2, 0)}}, false, "no name"},
      {"deleteCustomCursor", {{"name", "0_peer_7_1_1_24_16"}}, true, "a delete"},
      {"setCustomCursor", {{"name", "0_peer_7_1_1_24_16"}}, false, "a deleted name"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.arguments).is_success(), c.succeeds) << c.what;
}

}  // namespace
}  // namespace velmora::platform::ui_engine
