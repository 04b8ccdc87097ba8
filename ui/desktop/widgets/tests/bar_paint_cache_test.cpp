// The bar drawn from its kept picture, offscreen: a bar like the toolbar's (a styled surface, buttons, a label)
// over a picture that repaints. Repaints of the picture under the bar copy the picture and paint none of the bar's
// widgets; every change the bar shows (check, text, hover, a widget shown or hidden, a style) draws it again; what
// reaches the screen equals the same bar painted widget by widget; a graphics effect on a part turns the picture off.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/bar_paint_cache.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Builds two bars alike, one that draws through a BarPaintCache and one that leaves painting to
// its child widgets, and compares them. A Page puts such a bar over a picture and repaints that
// picture in a chosen shade; the tests then read how many pictures the cache drew, how often the
// buttons painted, and what the window looks like. Counters are read before a window is grabbed,
// because grabbing paints the widgets too and could move them. The bar without a cache is the
// reference for every pixel comparison.
class CountingButton final : public QToolButton {
 public:
  using QToolButton::QToolButton;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    QToolButton::paintEvent(event);
  }
};

class Bar final : public QWidget {
 public:
  // With kept false no cache is made and the pointer stays null, which is the only difference
  // between the two bars. Everything built after that line is shared, so a difference on screen
  // comes from the way of painting.
  Bar(bool kept, QWidget* parent) : QWidget(parent) {
    if (kept) cache = new BarPaintCache(this);
    // The style sheet below selects by object name, so without the names "Bar" and "Surface" its
    // rules would match nothing.
    setObjectName(QStringLiteral("Bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    surface = new QFrame(this);
    surface->setObjectName(QStringLiteral("Surface"));
    layout->addWidget(surface);
    auto* row = new QHBoxLayout(surface);
    row->setContentsMargins(4, 2, 4, 2);
    for (int i = 0; i < 3; ++i) {
      auto* b = new CountingButton(surface);
      b->setText(QString::number(i));
      b->setCheckable(true);
      b->setFixedSize(32, 32);
      row->addWidget(b);
      buttons.push_back(b);
    }
    label = new QLabel(QStringLiteral("bar"), surface);
    row->addWidget(label);
    // The checked and hover rules are equally specific, so the later one wins: a button both
    // checked and hovered gets the hover background. The translucent backgrounds let the picture
    // below shine through, so a wrong blend shows up in the comparison.
    setStyleSheet(QStringLiteral("#Surface{background:rgba(255,255,255,225);border:1px solid rgba(0,0,0,66);"
                                 "border-bottom-left-radius:14px;border-bottom-right-radius:14px;}"
                                 "#Bar QToolButton{border:none;border-radius:8px;}"
                                 "#Bar QToolButton:checked{background:rgba(44,140,255,90);}"
                                 "#Bar QToolButton:hover{background:rgba(44,140,255,38);}"));
  }
  // Sums over all the buttons, hidden ones included, so the total never falls when a button is
  // hidden.
  int buttonPaints() const {
    int n = 0;
    for (const CountingButton* b : buttons) n += b->paints;
    return n;
  }

  BarPaintCache* cache = nullptr;
  QFrame* surface = nullptr;
  std::vector<CountingButton*> buttons;
  QLabel* label = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    // The plain bar draws nothing itself here; its surface, buttons and label receive their own
    // paint events.
    if (cache == nullptr) return;
    QPainter painter(this);
    cache->paint(painter);
  }
};

// A picture that changes with every repaint, with the bar over it.
struct Page {
  // The window owns the picture and the bar as its children, so both raw pointers last as long as
  // the Page. The bar gets its size once, from its hint at this moment; later changes of text or
  // visibility are laid out within that size.
  explicit Page(bool kept) {
    window = std::make_unique<QWidget>();
    window->resize(400, 200);
    picture = new Picture(window.get());
    picture->setGeometry(0, 0, 400, 200);
    bar = new Bar(kept, window.get());
    bar->move(40, 0);
    bar->resize(bar->sizeHint());
    // Keeps the bar above its sibling; the two overlap, so repainting the picture also involves
    // the bar over it.
    bar->raise();
    window->show();
    QCoreApplication::processEvents();
  }
  struct Picture final : QWidget {
    using QWidget::QWidget;
    int shade = 0;
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      // The remainder keeps red within the 0 to 255 that QColor accepts: shade 300 would give 44.
      p.fillRect(rect(), QColor(shade % 256, 80, 160));
    }
  };
  void frame(int shade) {
    picture->shade = shade;
    // repaint() paints before it returns, where update() would wait for the event loop, so the
    // counters can be read right after a frame.
    picture->repaint();
  }
  // Both windows are converted to one pixel format, so the comparison works on like values.
  QImage shown() { return window->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

  std::unique_ptr<QWidget> window;
  Picture* picture = nullptr;
  Bar* bar = nullptr;
};

// The largest difference of one colour channel between the two: drawing the bar into a transparent picture and
// laying that over the frame rounds each channel once more than drawing it onto the frame, by at most 2 of 255.
int largest_difference(const QImage& kept, const QImage& plain) {
  // 256 is more than two channel values can differ (255), so pictures of unequal size fail any
  // limit and no pixel is read outside the smaller one.
  if (kept.size() != plain.size()) return 256;
  int largest = 0;
  for (int y = 0; y < kept.height(); ++y) {
    for (int x = 0; x < kept.width(); ++x) {
      const QRgb a = kept.pixel(x, y), b = plain.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
    }
  }
  return largest;
}

class BarPaintCacheTest : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is built, so it is requested ahead of
  // each test body.
  void SetUp() override { velmora::testing_qt::qt_app(); }
};

TEST_F(BarPaintCacheTest, FramesUnderTheBarCopyItsPictureAndPaintNoneOfItsWidgets) {
  Page page(true);
  // The first frame gives the cache its chance to draw the picture; the counts taken after it are
  // the baseline for the 28 frames that follow, shades 2 to 29.
  page.frame(1);
  ASSERT_TRUE(page.bar->cache->active());
  const int drawn = page.bar->cache->picturesDrawn();
  const int paints = page.bar->buttonPaints();
  for (int i = 2; i < 30; ++i) page.frame(i);
  EXPECT_EQ(page.bar->cache->picturesDrawn(), drawn) << "the picture was drawn again for an unchanged bar";
  EXPECT_EQ(page.bar->buttonPaints(), paints) << "the buttons painted under a kept picture";
}

TEST_F(BarPaintCacheTest, WhatTheScreenShowsEqualsTheBarPaintedWidgetByWidgetAfterEachChange) {
  Page kept(true);
  Page plain(false);
  struct Step {
    const char* what;
    std::function<void(Bar&)> change;
    bool redraws;
  };
  // The steps add up: the button hidden in the third stays hidden in the later ones, so each
  // comparison covers the earlier changes as well. The last step changes nothing and shows that a
  // new shade alone causes no redraw.
  const std::vector<Step> steps{
      {"a button checked", [](Bar& b) { b.buttons[1]->setChecked(true); }, true},
      {"a label's text", [](Bar& b) { b.label->setText(QStringLiteral("other")); }, true},
      {"a button hidden", [](Bar& b) { b.buttons[2]->hide(); }, true},
      {"a button's text", [](Bar& b) { b.buttons[0]->setText(QStringLiteral("x")); }, true},
      {"a button disabled", [](Bar& b) { b.buttons[0]->setEnabled(false); }, true},
      {"a new style", [](Bar& b) { b.surface->setStyleSheet(QStringLiteral("#Surface{background:rgb(20,200,20);}")); },
       true},
      {"a frame under the bar", [](Bar&) {}, false},
  };
  kept.frame(10);
  plain.frame(10);
  EXPECT_LE(largest_difference(kept.shown(), plain.shown()), 2) << "as built";
  int shade = 10;
  for (const Step& s : steps) {
    // Taken after the previous step's grabs, so a picture drawn during those is not credited to
    // this change.
    const int before = kept.bar->cache->picturesDrawn();
    s.change(*kept.bar);
    s.change(*plain.bar);
    // Delivers the posted layout and update events on both bars before the frame. The check below
    // asks for more pictures than before, not exactly one more, so a change may be drawn in
    // several goes.
    QCoreApplication::processEvents();
    kept.frame(++shade);
    // Uses the shade just raised for the kept page; two different shades would make the pages
    // differ under the translucent bar.
    plain.frame(shade);
    if (s.redraws) {
      EXPECT_GT(kept.bar->cache->picturesDrawn(), before) << s.what;
    } else {
      EXPECT_EQ(kept.bar->cache->picturesDrawn(), before) << s.what;
    }
    EXPECT_TRUE(kept.bar->cache->active()) << s.what;
    EXPECT_LE(largest_difference(kept.shown(), plain.shown()), 2) << s.what;
  }
}

TEST_F(BarPaintCacheTest, HoverIsDrawnAsTheWidgetsDrawIt) {
  Page kept(true);
  Page plain(false);
  kept.frame(3);
  plain.frame(3);
  const QImage unhovered = plain.shown();
  const int before = kept.bar->cache->picturesDrawn();
  for (Page* p : {&kept, &plain}) {
    QWidget* b = p->bar->buttons[0];
    QTest::mouseMove(b, b->rect().center());
    QEnterEvent enter(b->rect().center(), b->mapTo(p->window.get(), b->rect().center()), b->mapToGlobal(b->rect().center()));
    QApplication::sendEvent(b, &enter);
    // Styles take the hover state from this attribute, and an enter event sent by hand does not
    // set it.
    b->setAttribute(Qt::WA_UnderMouse, true);
    b->update();
    QCoreApplication::processEvents();
  }
  kept.frame(3);
  plain.frame(3);
  EXPECT_GT(kept.bar->cache->picturesDrawn(), before);
  // Guards the next check: if the hover left the plain bar unchanged, equal pictures would prove
  // nothing about it. Both frames use shade 3, so the hover is the only thing that differs.
  EXPECT_GT(largest_difference(plain.shown(), unhovered), 2) << "the hover shows";
  EXPECT_LE(largest_difference(kept.shown(), plain.shown()), 2);
}

TEST_F(BarPaintCacheTest, AGraphicsEffectOnAPartPaintsTheBarWidgetByWidget) {
  Page kept(true);
  Page plain(false);
  for (Page* p : {&kept, &plain}) {
    auto* faded = new QGraphicsOpacityEffect(p->bar->surface);
    faded->setOpacity(0.5);
    // The widget takes ownership of the effect, and setting nullptr further down deletes it.
    p->bar->surface->setGraphicsEffect(faded);
  }
  QCoreApplication::processEvents();
  // Read after the events are handled, so paints caused by installing the effect are not counted
  // as the frame's.
  const int paints = kept.bar->buttonPaints();
  kept.frame(5);
  plain.frame(5);
  EXPECT_FALSE(kept.bar->cache->active());
  EXPECT_GT(kept.bar->buttonPaints(), paints) << "the buttons paint themselves under an effect";
  EXPECT_LE(largest_difference(kept.shown(), plain.shown()), 2);
  for (Page* p : {&kept, &plain}) p->bar->surface->setGraphicsEffect(nullptr);
  QCoreApplication::processEvents();
  // A frame runs before active() is read again, with a new shade, to show that the cache comes
  // back into use once the effect is gone.
  kept.frame(6);
  plain.frame(6);
  EXPECT_TRUE(kept.bar->cache->active());
  EXPECT_LE(largest_difference(kept.shown(), plain.shown()), 2);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
