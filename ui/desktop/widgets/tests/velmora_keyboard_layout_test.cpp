// The keyboard layout chooser: its two pictures are well-formed for xmllint (Debian libxml2-utils) and
// rsvg-convert (Debian librsvg2-bin) draws them as Qt does within a bound, and a card's choice holds only when the
// host says it took effect.

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

#include <fstream>

#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/desktop/widgets/velmora_keyboard_layout.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(VelmoraKeyboardLayout, PicturesAreDrawnAlikeByAnotherRenderer) {
  velmora::testing_qt::qt_app();
  velmora::testing::TempDir dir;
  for (const KeyboardLayoutCard& card : keyboardLayoutCards()) {
    SCOPED_TRACE(card.picture);
    const auto bytes = common::load_asset(card.picture);
    ASSERT_TRUE(bytes);
    // Each card reuses this path and overwrites the last picture. The check on rsvg-convert's exit
    // code below therefore also keeps a PNG left by the previous card from being compared with
    // this one.
    const std::string path = (dir.path() / "layout.svg").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // xmllint opens the file.
    std::ofstream(path, std::ios::binary) << bytes->toStdString();
    const auto parsed = velmora::testing::run_process({"xmllint", "--noout", path});
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    constexpr int kW = 172, kH = 72;
    const std::string png = path + ".png";
    const auto drawn = velmora::testing::run_process(
        {"rsvg-convert", "-w", std::to_string(kW), "-h", std::to_string(kH), "-o", png, path});
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    const QImage theirs = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_ARGB32);
    QImage ours(kW, kH, QImage::Format_ARGB32);
    // A QImage made from a size has uninitialised pixels, and the renderer paints only where the
    // picture has shapes.
    ours.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixels of the image are read.
      QSvgRenderer renderer(*bytes);
      QPainter painter(&ours);
      renderer.render(&painter, QRectF(0, 0, kW, kH));
    }
    ASSERT_EQ(theirs.size(), ours.size());
    long total = 0, far = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const QRgb a = theirs.pixel(x, y), b = ours.pixel(x, y);
        // The sum over four channels runs from 0 to 1020. Opaque black against a fully transparent
        // black pixel gives 255, which already counts as far; a slight edge difference of 20 per
        // channel gives 80 and does not.
        const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) +
                      std::abs(qAlpha(a) - qAlpha(b));
        total += d;
        if (d > 200) ++far;
      }
    }
    EXPECT_LT(static_cast<double>(total) / (kW * kH), 12.0) << "mean difference per pixel";
    // 172 * 72 / 50 is 247 in integer division, so at most 246 far pixels pass.
    EXPECT_LT(far, kW * kH / 50) << "pixels one draws and the other does not";
  }
  // The two pictures differ where the layouts do: the left Shift key.
  EXPECT_NE(*common::load_asset(keyboardLayoutCards()[0].picture), *common::load_asset(keyboardLayoutCards()[1].picture));
}

// The coroutine takes its own copies of the value and of the answer; the list is only pointed to
// and must outlive the task.
runtime::Task<bool> answer(std::vector<std::string>* asked, bool took, std::string value) {
  asked->push_back(std::move(value));
  co_return took;
}

TEST(VelmoraKeyboardLayout, AChoiceHoldsOnlyWhenTheHostTookIt) {
  velmora::testing_qt::qt_app();
  runtime::Observable<std::string> chosen{std::string("ISO")};
  std::vector<std::string> asked;
  bool took = false;
  // The lambda reads took by reference at each call, so changing it later changes the answer to
  // the next click. Both captured locals are declared before the chooser and so outlive it.
  VelmoraKeyboardLayout chooser(chosen, [&](std::string v) { return answer(&asked, took, std::move(v)); });
  ASSERT_NE(chooser.card("ISO"), nullptr);
  EXPECT_TRUE(chooser.card("ISO")->isChecked());
  EXPECT_EQ(chooser.card("Not ISO")->accessibleName(), QStringLiteral("Not ISO，左 Shift 较长"));
  chooser.card("Not ISO")->click();
  // No event loop is run here between the click and the checks, so the answer must have been
  // handled when click() returns.
  EXPECT_EQ(asked, std::vector<std::string>{"Not ISO"});
  EXPECT_EQ(chosen.get(), "ISO");
  EXPECT_FALSE(chooser.card("Not ISO")->isChecked());
  took = true;
  chooser.card("Not ISO")->click();
  EXPECT_EQ(chosen.get(), "Not ISO");
  EXPECT_TRUE(chooser.card("Not ISO")->isChecked());
  EXPECT_FALSE(chooser.card("ISO")->isChecked());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
