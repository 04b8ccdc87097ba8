// The panels floating over a session page, as widgets (offscreen, positions on the manual clock): the blocking
// layer swallows the page's input while blocked, a dragged chat window stays inside the page and stores its
// position once after a burst, a smaller page pushes it back, the mobile bar's buttons run their actions and the
// quality monitor shows the warning and figures it is given; the chat window takes the product card or the upstream
// frame by its look.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/floating_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_chat_window.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

class PressCounter final : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class FloatingViews : public ::testing::Test, public testing_qt::WithQtApp {
 protected:
  void press_at(QWidget& top, QPoint at) {
    QWidget* target = top.childAt(at);
    if (target == nullptr) target = &top;
    const QPointF local = target->mapFrom(&top, QPointF(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(target, &press);
  }
  // A drag by (to - from): Qt gives a sent event the screen position of its place in the widget.
  void drag(QWidget& handle, QPointF from, QPointF to) {
    const QPointF start(2, 2), end = start + (to - from);
    QMouseEvent press(QEvent::MouseButtonPress, start, handle.mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent move(QEvent::MouseMove, end, handle.mapToGlobal(end), Qt::NoButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, end, handle.mapToGlobal(end), Qt::LeftButton, {}, {});
    QApplication::sendEvent(&handle, &press);
    QApplication::sendEvent(&handle, &move);
    QApplication::sendEvent(&handle, &release);
  }

  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> options;
  std::vector<std::string> writes;
  DraggableKeyPosition chat{scheduler, "draggablePositionChat",
                            [this](const std::string& k) { return options[k]; },
                            [this](const std::string& k, const std::string& v) {
                              options[k] = v;
                              writes.push_back(v);
                            }};
};

TEST_F(FloatingViews, TheBlockingLayerSwallowsThePagesInputOnlyWhileBlocked) {
  BlockableOverlayState state;
  state.onMiddleBlocked = [&] { state.setMiddleBlocked(false); };
  auto* page = new PressCounter();
  BlockableOverlay overlay(state, page);
  overlay.resize(400, 300);
  overlay.show();
  testing_qt::spin_turns();
  press_at(overlay, {100, 100});
  EXPECT_EQ(page->presses, 1) << "not blocked: the page gets the press";
  state.setMiddleBlocked(true);
  press_at(overlay, {100, 100});
  EXPECT_EQ(page->presses, 1) << "blocked: the page gets nothing";
  EXPECT_FALSE(state.middleBlocked().get()) << "the press on the layer released the block";
  press_at(overlay, {100, 100});
  EXPECT_EQ(page->presses, 2);
}

TEST_F(FloatingViews, ChatWindowStaysInsideStoresOnceAndIsPushedBackBySmallerPages) {
  const common::ThemeData& theme = common::MyTheme::lightTheme();
  QWidget page;
  page.resize(800, 600);
  chat.load();
  ASSERT_TRUE(chat.isInvalid());
  std::vector<Position> moved;
  int closes = 0;
  DraggablePanel* window = make_chat_window(theme, chat, Position{500, 100}, 250, 350, new QLabel(QStringLiteral("messages")),
                                            [&] { ++closes; }, {}, &page);
  window->setOnMoved([&](const Position& p) { moved.push_back(p); });
  page.show();
  testing_qt::spin_turns();
  EXPECT_EQ(window->geometry(), QRect(500, 100, 250, 350)) << "an invalid position starts at the initial one";
  QWidget* bar = window->findChild<QWidget*>(QStringLiteral("chatBar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->height(), 38);

  // Past the right edge: the right side stops on the page's edge; past the left: x = 0.
  drag(*bar, {0, 0}, {300, 10});
  EXPECT_EQ(window->geometry().right() + 1, 800);
  EXPECT_EQ(window->y(), 110);
  for (int i = 0; i < 10; ++i) drag(*bar, {0, 0}, {-100, 0});
  EXPECT_EQ(window->x(), 0);
  EXPECT_EQ(moved.size(), 11u);
  EXPECT_TRUE(writes.empty()) << "nothing is stored during the burst";
  scheduler.advance(DraggableKeyPosition::kStoreDelay);
  EXPECT_EQ(writes, (std::vector<std::string>{"0.0,110.0"})) << "ten steps within 500 ms store once";

  // A smaller page pushes the panel back inside, 28 kept free at the bottom.
  page.resize(200, 300);
  testing_qt::spin_turns();
  EXPECT_EQ(window->geometry(), QRect(0, 300 - 28 - 350 < 0 ? 0 : 300 - 28 - 350, 250, 350));
  page.resize(800, 400);
  drag(*bar, {0, 0}, {100, 0});
  page.resize(300, 400);
  testing_qt::spin_turns();
  EXPECT_EQ(window->x(), 50) << "x = page width - panel width";
  EXPECT_EQ(window->y(), 0) << "still inside: 350 high from 0 leaves 28 free in 400";
  scheduler.advance(DraggableKeyPosition::kStoreDelay);
  EXPECT_EQ(writes.back(), "50.0,0.0");

  QPushButton* close = window->findChild<QPushButton*>(QStringLiteral("chatClose"));
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_EQ(closes, 1);
}

// The chat window follows an on-screen keyboard: the report of its coming only remembers the place, the panel then
// rises until the keyboard no longer covers it, and goes back to the remembered place when the keyboard closes. A
// keyboard that leaves the panel free moves nothing; the mobile bar has no keyboard check.
TEST_F(FloatingViews, ChatWindowRisesAboveAnOnScreenKeyboardAndComesBackWhenItCloses) {
  const common::ThemeData& theme = common::MyTheme::lightTheme();
  QWidget page;
  page.resize(800, 600);
  double inset = 0;
  DraggablePanel* window = make_chat_window(theme, chat, Position{500, 200}, 250, 350, nullptr, [] {}, {}, &page);
  window->setCheckKeyboard([&] { return inset; });
  page.show();
  testing_qt::spin_turns();
  ASSERT_EQ(window->geometry(), QRect(500, 200, 250, 350));

  struct Step {
    double inset;
    int y;
    const char* why;
  };
  const Step steps[] = {
      {200, 50, "200 + 350 + 200 > 600: y = 600 - (200 + 350)"},
      {150, 50, "a lower keyboard leaves it where it is (it still fits)"},
      {0, 200, "closed: back at the remembered place"},
      {40, 200, "a keyboard that leaves the panel free moves nothing"},
      {0, 200, "closed again"},
  };
  for (const Step& step : steps) {
    inset = step.inset;
    window->keyboardChanged();
    EXPECT_EQ(window->y(), step.y) << step.why;
    EXPECT_EQ(window->x(), 500) << step.why;
  }

  DraggableKeyPosition mobile(scheduler, "draggablePositionMobile", {}, {});
  mobile.update(Position{10, 500});
  DraggablePanel* bar = make_mobile_actions(mobile, 1.0, {}, &page);
  inset = 300;
  bar->place();
  bar->place();
  EXPECT_EQ(bar->pos(), QPoint(10, 500)) << "the mobile bar does not follow the keyboard";
}

TEST_F(FloatingViews, MobileBarRunsItsActionsAtItsScale) {
  QWidget page;
  page.resize(800, 600);
  DraggableKeyPosition mobile(scheduler, "draggablePositionMobile", {}, {});
  mobile.update(Position{10, 500});
  std::vector<std::string> trace;
  DraggablePanel* bar = make_mobile_actions(mobile, 1.5,
                                            {[&] { trace.push_back("back"); }, [&] { trace.push_back("home"); },
                                             [&] { trace.push_back("recent"); }, [&] { trace.push_back("hide"); }},
                                            &page);
  page.show();
  testing_qt::spin_turns();
  EXPECT_EQ(bar->size(), QSize(300, 68));
  for (const char* name : {"back", "home", "recent", "hide"}) {
    auto* b = bar->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->iconSize(), QSize(36, 36));
    b->click();
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"back", "home", "recent", "hide"}));
  page.resize(100, 100);
  testing_qt::spin_turns();
  EXPECT_EQ(bar->pos(), QPoint(10, 500)) << "the mobile bar is not pushed back by the page's size";
}

TEST_F(FloatingViews, QualityMonitorShowsTheWarningAndTheFiguresItIsGiven) {
  QualityMonitorView monitor(true);
  monitor.update_view(false, std::nullopt, {});
  EXPECT_TRUE(monitor.isHidden()) << "nothing without figures or warning";

  monitor.update_view(false, std::string("连接无响应，等待恢复"), {});
  ASSERT_FALSE(monitor.isHidden());
  EXPECT_TRUE(monitor.warned());
  auto* warning = monitor.findChild<QLabel*>(QStringLiteral("qualityWarning"));
  ASSERT_NE(warning, nullptr);
  EXPECT_FALSE(warning->wordWrap()) << "the stall text stays on one line";
  EXPECT_EQ(monitor.findChildren<QLabel*>().size(), 1u) << "only the warning";
  const QImage shot = monitor.grab().toImage();
  const QColor box = shot.pixelColor(3, monitor.height() / 2);
  EXPECT_GT(box.blue(), box.red()) << "the dark blue box of a warning";
  EXPECT_NE(shot.pixelColor(0, 0), box) << "rounded corners with a warning";

  QualityFigures figures;
  figures.fps = "30";
  figures.delay = "12";
  monitor.update_view(true, std::nullopt, quality_rows(figures, false, "", false));
  testing_qt::spin_turns();
  EXPECT_FALSE(monitor.warned());
  auto* delay = monitor.findChild<QLabel*>(QStringLiteral("value:Delay"));
  ASSERT_NE(delay, nullptr);
  EXPECT_EQ(delay->text(), QStringLiteral("12ms"));
  EXPECT_EQ(monitor.findChild<QLabel*>(QStringLiteral("value:Speed"))->text(), QStringLiteral("-"));
  EXPECT_LE(monitor.width(), 200);
  const QImage plain = monitor.grab().toImage();
  EXPECT_EQ(plain.pixelColor(0, 0), plain.pixelColor(3, plain.height() - 3)) << "square corners without a warning";
}

// The chat window by look: the product card (320 by 400, its header drags it and closes it) and the upstream frame
// (250 by 350, its bar drags it); both start at the initial place while the stored one is invalid.
TEST_F(FloatingViews, DraggableChatWindowTakesTheFrameAndSizeOfItsLook) {
  struct Case {
    bool product;
    const char* handle;
    const char* close;
    QSize size;
  };
  for (const Case& c : {Case{true, "velmoraChatHeader", "chatHeaderClose", {320, 400}},
                        Case{false, "chatBar", "chatClose", {250, 350}}}) {
    SCOPED_TRACE(c.product ? "product" : "upstream");
    DraggableKeyPosition position{scheduler, "draggablePositionChat", [](const std::string&) { return std::string(); },
                                  [](const std::string&, const std::string&) {}};
    position.load();
    QWidget page;
    page.resize(900, 700);
    int closes = 0;
    DraggablePanel* window = make_draggable_chat_window(c.product, common::MyTheme::lightTheme(), position,
                                                        Position{40, 30}, new QLabel(QStringLiteral("messages")),
                                                        [&] { ++closes; }, {}, &page);
    page.show();
    testing_qt::spin_turns();
    EXPECT_EQ(window->geometry(), QRect(QPoint(40, 30), c.size));
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("velmoraChatWindow")) != nullptr, c.product);
    QWidget* handle = window->findChild<QWidget*>(QString::fromLatin1(c.handle));
    ASSERT_NE(handle, nullptr);
    drag(*handle, {0, 0}, {25, 15});
    EXPECT_EQ(window->pos(), QPoint(65, 45)) << "the header is the drag handle";
    auto* close = window->findChild<QPushButton*>(QString::fromLatin1(c.close));
    ASSERT_NE(close, nullptr);
    close->click();
    EXPECT_EQ(closes, 1);
  }
}

// The product frame: a 48-high header with the title and, only with a close action, the close button; the card is
// drawn rounded (its corner stays clear) with its fill inside, in both brightnesses.
TEST_F(FloatingViews, VelmoraChatWindowIsARoundedCardUnderItsHeader) {
  VelmoraChatHeader bare(common::MyTheme::lightTheme(), {});
  EXPECT_EQ(bare.height(), 48);
  EXPECT_EQ(bare.closeButton(), nullptr) << "the connection manager's side page has no close button";
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const common::ThemeData& theme = dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
    VelmoraChatWindow window(theme, new QLabel(QStringLiteral("messages")), [] {});
    window.resize(320, 400);
    window.show();
    testing_qt::spin_turns();
    ASSERT_NE(window.header()->closeButton(), nullptr);
    EXPECT_EQ(window.header()->closeButton()->toolTip(), QStringLiteral("关闭聊天"));
    auto* title = window.findChild<QLabel*>(QStringLiteral("chatHeaderTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("聊天消息"));
    EXPECT_GE(title->font().weight(), QFont::DemiBold);
    EXPECT_EQ(window.header()->height(), 48);

    QImage picture(window.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    window.render(&picture, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    const QRectF card = window.card();
    const ChatCardLook look = chat_card_look(theme.colorScheme);
    const QColor inside = picture.pixelColor(card.center().toPoint().x(), static_cast<int>(card.bottom()) - 4);
    EXPECT_EQ(inside.rgb(), common::to_qcolor(look.fill).rgb()) << "the card's fill near its bottom";
    const QColor corner = picture.pixelColor(static_cast<int>(card.left()) + 1, static_cast<int>(card.top()) + 1);
    EXPECT_LT(corner.alpha(), 128) << "radius 16 leaves the corner clear";
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
