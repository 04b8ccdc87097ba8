// The remote screen, drawn offscreen: the image painter's place, scale and filter, and the frame view painting each
// of its pixels itself (the frame where it lies, black elsewhere, nothing of a released frame).

#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <limits>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

const QRgb kRed = qRgb(255, 0, 0);
const QRgb kSentinel = qRgb(0, 255, 0);

// A frame of `width` x `height` red pixels as the core sends it (blue, green, red, alpha).
models::ImageHandle red_frame(int width, int height) {
  std::vector<uint8_t> bgra;
  for (int i = 0; i < width * height; ++i) bgra.insert(bgra.end(), {0, 0, 255, 255});
  return std::move(models::decodePixels(bgra, width, height, models::PixelFormat::bgra8888)).value();
}

QImage canvas(int width, int height) {
  QImage out(width, height, QImage::Format_RGB32);
  out.fill(kSentinel);
  return out;
}

class RemoteFrameViewTest : public ::testing::Test, public testing_qt::WithQtApp {
 protected:
  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  models::ImageModel images{context, {}, bridge::SessionId("3b241101-e2bb-4255-8caf-4136c566a962")};

  void install(models::ImageHandle image) {
    auto installing = images.update(std::move(image));
    ASSERT_TRUE(installing.is_ready());
  }
  QImage rendered(RemoteFrameView& view) {
    QImage out = canvas(view.width(), view.height());
    // No window background: whatever the view leaves unpainted keeps the sentinel colour.
    view.render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
    return out;
  }
};

TEST(ImagePainterTest, FilterQualityFollowsTheScale) {
  struct Case {
    double scale;
    FilterQuality quality;
  } cases[] = {{1.0, FilterQuality::none},   {1.0005, FilterQuality::none}, {0.9995, FilterQuality::none},
               {1.5, FilterQuality::medium}, {0.5, FilterQuality::medium},  {10, FilterQuality::medium},
               {12, FilterQuality::high}};
  for (const auto& c : cases) EXPECT_EQ(filter_quality_for(c.scale), c.quality) << c.scale;
}

TEST_F(RemoteFrameViewTest, ThePainterDrawsAtTheTruncatedPlaceInScaledUnits) {
  const models::ImageHandle frame = red_frame(2, 2);
  struct Case {
    double x, y, scale;
    int first_x, first_y, size;  // the square the frame covers, in canvas pixels
  } cases[] = {{10.7, 0, 1, 10, 0, 2}, {-0.5, 1.9, 1, 0, 1, 2}, {3, 1, 2, 6, 2, 4}};
  for (const auto& c : cases) {
    QImage out = canvas(24, 12);
    QPainter painter(&out);
    ImagePainter{frame.get(), c.x, c.y, c.scale}.paint(painter);
    painter.end();
    for (int y = 0; y < out.height(); ++y) {
      for (int x = 0; x < out.width(); ++x) {
        const bool inside = x >= c.first_x && x < c.first_x + c.size && y >= c.first_y && y < c.first_y + c.size;
        ASSERT_EQ(out.pixel(x, y), inside ? kRed : kSentinel) << c.x << "," << c.y << " x" << c.scale << " at " << x
                                                              << "," << y;
      }
    }
  }
  QImage out = canvas(4, 4);
  QPainter painter(&out);
  ImagePainter{frame.get(), std::numeric_limits<double>::quiet_NaN(), 0, 1}.paint(painter);
  ImagePainter{nullptr, 0, 0, 1}.paint(painter);
  painter.end();
  EXPECT_EQ(out.pixel(0, 0), kSentinel) << "no place, no image: nothing drawn";
}

TEST_F(RemoteFrameViewTest, TheViewPaintsEveryPixelItselfAndNothingOfAReleasedFrame) {
  RemoteFrameView view(images);
  EXPECT_TRUE(view.testAttribute(Qt::WA_OpaquePaintEvent));
  view.resize(8, 6);

  QImage empty = rendered(view);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(empty.pixel(x, y), qRgb(0, 0, 0)) << "no frame yet: black at " << x << "," << y;

  install(red_frame(3, 2));
  view.setPlacement(2, 1, 1);
  QImage framed = rendered(view);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      ASSERT_EQ(framed.pixel(x, y), inside ? kRed : qRgb(0, 0, 0)) << x << "," << y;
    }
  }
  // A half-pixel scale leaves partly covered pixels at the frame's edge: they are painted too.
  view.setPlacement(1, 1, 1.5);
  QImage scaled = rendered(view);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_NE(scaled.pixel(x, y), kSentinel) << x << "," << y;

  install(nullptr);
  QImage cleared = rendered(view);
  EXPECT_EQ(cleared.pixel(3, 1), qRgb(0, 0, 0)) << "a cleared frame is not drawn";
  EXPECT_EQ(view.paintedFrames(), 2u);

  // A frame shown from the core's memory is drawn from there; once it had to forget that memory, the view paints
  // black in its place, not whatever its surface held.
  std::vector<uint8_t> core_bytes;
  for (int i = 0; i < 6; ++i) core_bytes.insert(core_bytes.end(), {0, 0, 255, 255});
  auto borrowed = models::DecodedImage::borrowing(3, 2, models::PixelFormat::bgra8888, core_bytes.data(), {});
  install(borrowed);
  view.setPlacement(2, 1, 1);
  EXPECT_EQ(rendered(view).pixel(3, 1), kRed);
  borrowed->forget();
  QImage forgotten = rendered(view);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(forgotten.pixel(x, y), qRgb(0, 0, 0)) << x << "," << y;
}

TEST_F(RemoteFrameViewTest, TheRemoteCursorIsDrawnWithItsHotSpotAtItsPlaceWhileItIsShown) {
  models::CursorModel cursors(context, {});
  RemoteFrameView view(images, &cursors);
  view.resize(8, 6);
  install(red_frame(8, 6));
  const std::vector<uint8_t> blue(2 * 2 * 4, 0);
  std::vector<uint8_t> rgba = blue;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i + 2] = 255;
    rgba[i + 3] = 255;
  }
  cursors.setId("3");
  auto updating = cursors.updateCursorData("3", 1, 1, 2, 2, rgba);
  ASSERT_TRUE(updating.is_ready());
  cursors.updateCursorPosition("4", "3", "");

  QImage hidden = rendered(view);
  EXPECT_EQ(hidden.pixel(3, 2), kRed) << "the peer's remote cursor is not shown";

  models::ShowRemoteCursorState::init(registry, "", true);
  QImage shown = rendered(view);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool cursor = (x == 3 || x == 4) && (y == 2 || y == 3);
      ASSERT_EQ(shown.pixel(x, y), cursor ? qRgb(0, 0, 255) : kRed) << x << "," << y;
    }
  }
}

// Before the remote side sent a picture the default cursor is drawn, its middle at the cursor's place.
TEST_F(RemoteFrameViewTest, WithoutAPictureTheDefaultCursorIsDrawnAtItsMiddle) {
  models::CursorModel cursors(context, {});
  RemoteFrameView view(images, &cursors);
  view.resize(40, 40);
  install(red_frame(40, 40));
  models::ShowRemoteCursorState::init(registry, "", true);
  cursors.updateCursorPosition("20", "20", "");
  ASSERT_EQ(cursors.image(), nullptr);
  QImage shown = rendered(view);
  const QColor middle = shown.pixelColor(20, 20);
  EXPECT_GT(middle.blue(), 150) << "the blue dot over the red frame";
  EXPECT_LT(middle.red(), 200);
  EXPECT_EQ(shown.pixel(2, 2), kRed) << "away from the cursor";
  EXPECT_EQ(shown.pixel(20, 37), kRed) << "the disc is 16 pixels across";
  models::ShowRemoteCursorState::remove(registry, "");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
