// The product toolbar's menu layer, idle fade and session icon, offscreen on the manual clock: menus tracked in the
// order they opened and closed together, a close of an unknown menu that is no activity, the 15-second fade held
// while a menu is open (asked again every 15 seconds) and restarted by pointer events, and the icon's dormant forms.

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_toolbar_idle.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using std::chrono::milliseconds;

class MenuLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    toolbar.resize(200, 40);
    toolbar.show();
  }
  bool app_ = (velmora::testing_qt::qt_app(), true);  // before the widgets
  QWidget toolbar;
  int activity = 0;
  int rebuilds = 0;
  VelmoraMenuLayerState layer{[this] { ++activity; }, [this] { return toolbar.isVisible(); }, [this] { ++rebuilds; }};
};

TEST_F(MenuLayerTest, DismissClosesEveryOpenMenuAndEmptiesTheSet) {
  QMenu first(&toolbar);
  QMenu second(&toolbar);
  std::vector<QMenu*> closed_order;
  for (QMenu* m : {&first, &second}) {
    m->addAction(QStringLiteral("entry"));
    QObject::connect(m, &QMenu::aboutToHide, [m, &closed_order, this] {
      closed_order.push_back(m);
      layer.closed(m);
    });
    m->popup(QPoint(10, 10));
    layer.opened(m);
  }
  EXPECT_EQ(activity, 2);
  EXPECT_TRUE(layer.hasOpenMenus());
  EXPECT_EQ(layer.tracked(), 2u);
  layer.dismiss();
  EXPECT_FALSE(first.isVisible());
  EXPECT_FALSE(second.isVisible());
  EXPECT_EQ(closed_order, (std::vector<QMenu*>{&first, &second}));
  EXPECT_EQ(layer.tracked(), 0u);
  EXPECT_FALSE(layer.hasOpenMenus());
}

TEST_F(MenuLayerTest, ClosingAMenuNeverOpenedIsNoActivity) {
  QMenu stranger(&toolbar);
  layer.closed(&stranger);
  EXPECT_EQ(activity, 0);
  EXPECT_EQ(rebuilds, 0);
  QMenu known(&toolbar);
  layer.opened(&known);
  layer.closed(&known);
  EXPECT_EQ(activity, 2);
  layer.closed(&known);  // the second time it is unknown again
  EXPECT_EQ(activity, 2);
}

TEST_F(MenuLayerTest, AHiddenLayerTracksNothingButStillReportsActivity) {
  toolbar.hide();
  QMenu m(&toolbar);
  layer.opened(&m);
  EXPECT_EQ(layer.tracked(), 0u);
  EXPECT_EQ(activity, 1);
}

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    auto* column = new QVBoxLayout(&toolbar);
    button = new QPushButton(QStringLiteral("b"), &toolbar);
    column->addWidget(button);
    toolbar.resize(200, 40);
    toolbar.setMouseTracking(true);  // as the session toolbar: moves without a button reach it
  }
  bool app_ = (velmora::testing_qt::qt_app(), true);  // before the widgets
  runtime::ManualScheduler scheduler;
  QWidget toolbar;
  QPushButton* button = nullptr;
  bool may_hide = true;
  int hidden = 0;
};

TEST_F(IdleTest, HidesAfterFifteenSecondsFromTheFirstShow) {
  auto* idle = new VelmoraToolbarIdle(scheduler, &toolbar, [this] { return may_hide; }, [this] { ++hidden; });
  EXPECT_FALSE(idle->pending());  // not shown yet
  toolbar.show();
  EXPECT_TRUE(idle->pending());
  scheduler.advance(milliseconds(14999));
  EXPECT_EQ(hidden, 0);
  scheduler.advance(milliseconds(1));
  EXPECT_EQ(hidden, 1);
}

TEST_F(IdleTest, AnOpenMenuHoldsTheToolbarAndTheQuestionRepeatsEveryFifteenSeconds) {
  int asked = 0;
  may_hide = false;
  new VelmoraToolbarIdle(scheduler, &toolbar, [this, &asked] { ++asked; return may_hide; }, [this] { ++hidden; });
  toolbar.show();
  scheduler.advance(milliseconds(45000));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(hidden, 0);
  may_hide = true;  // the menu closed (without activity of its own, the next check hides)
  scheduler.advance(milliseconds(15000));
  EXPECT_EQ(hidden, 1);
}

TEST_F(IdleTest, PointerEventsOnTheToolbarOrItsButtonsStartTheTimeAgain) {
  new VelmoraToolbarIdle(scheduler, &toolbar, [this] { return may_hide; }, [this] { ++hidden; });
  toolbar.show();
  // A button made after the fade started is watched as well.
  auto* late = new QPushButton(QStringLiteral("late"), &toolbar);
  late->show();
  scheduler.advance(milliseconds(10000));
  for (QWidget* target : std::vector<QWidget*>{button, late, &toolbar}) {
    // Presses on the buttons, a move over the toolbar itself.
    const bool press = target != &toolbar;
    QMouseEvent event(press ? QEvent::MouseButtonPress : QEvent::MouseMove, QPointF(2, 2), QPointF(2, 2),
                      press ? Qt::LeftButton : Qt::NoButton, press ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    scheduler.advance(milliseconds(10000));
    EXPECT_EQ(hidden, 0) << (target == late ? "late button" : target == button ? "button" : "toolbar");
  }
  scheduler.advance(milliseconds(5000));
  EXPECT_EQ(hidden, 1);
}

TEST_F(IdleTest, TheTimerGoesWithTheView) {
  auto* idle = new VelmoraToolbarIdle(scheduler, &toolbar, [this] { return may_hide; }, [this] { ++hidden; });
  toolbar.show();
  delete idle;
  scheduler.advance(milliseconds(20000));
  EXPECT_EQ(hidden, 0);
}

TEST(VelmoraSessionIconTest, LabelsAndDormantLookByVisualState) {
  velmora::testing_qt::qt_app();
  struct Case {
    const char* state;
    const char* label;
    bool dormant;
  };
  for (const Case& c : {Case{"active", "远程画面", false}, Case{"frozen", "画面已休眠", true},
                        Case{"resuming", "正在恢复画面", true}, Case{"sleeping", "远程画面", false}, Case{"", "远程画面", false}}) {
    VelmoraSessionIcon icon(common::Brightness::light, c.state);
    EXPECT_EQ(icon.toolTip(), QString::fromUtf8(c.label)) << c.state;
    EXPECT_EQ(icon.accessibleName(), QString::fromUtf8(c.label)) << c.state;
    EXPECT_EQ(icon.property("velmoraDormant").toBool(), c.dormant) << c.state;
  }
  // The dormant icon carries the pause badge at its lower right: darker pixels there than in the active icon.
  VelmoraSessionIcon active(common::Brightness::light, "active");
  VelmoraSessionIcon frozen(common::Brightness::light, "frozen");
  const QImage a = active.pixmap().toImage();
  const QImage f = frozen.pixmap().toImage();
  const int corner_x = static_cast<int>(a.width() * 0.82);
  const int corner_y = static_cast<int>(a.height() * 0.8);
  EXPECT_NE(a.pixelColor(corner_x, corner_y), f.pixelColor(corner_x, corner_y));
  frozen.setVisualState("active");
  EXPECT_EQ(frozen.toolTip(), QStringLiteral("远程画面"));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
