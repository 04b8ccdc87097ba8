// The product connection card's pieces, offscreen: the measuring box reports its first height (0 too) and then
// only height changes, after the turn and only while it has a parent; the card layout pins the panel from 240 up
// with room for it, reports (top + panel + 28, available) once per change; the session header's name and status
// line; the permission tiles' labels, toggled state and actions, two to a row.

#include <gtest/gtest.h>

#include <QImage>

#include <QApplication>
#include <QGridLayout>
#include <QTest>
#include <QVBoxLayout>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_permission_board.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using velmora::testing_qt::qt_app;

QWidget* fixed(int height) {
  auto* w = new QWidget();
  w->setFixedHeight(height);
  return w;
}

void turn() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

TEST(ReceivingExtentBox, ReportsItsFirstHeightThenOnlyHeightChangesAfterTheTurn) {
  qt_app();
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  std::vector<double> reports;
  QWidget* child = fixed(0);
  auto* box = new ReceivingExtentBox(child, [&](double h) { reports.push_back(h); });
  column->addWidget(box);
  column->addStretch(1);
  host.resize(300, 400);
  host.show();
  EXPECT_TRUE(reports.empty()) << "never during the layout";
  turn();
  EXPECT_EQ(reports, std::vector<double>{0}) << "the first layout reports, a height of 0 too";
  host.resize(200, 400);  // width only
  turn();
  EXPECT_EQ(reports.size(), 1u);
  child->setFixedHeight(50);
  turn();
  EXPECT_EQ(reports, (std::vector<double>{0, 50}));
  // The callback held at report time is the one called.
  std::vector<double> later;
  box->setHeightCallback([&](double h) { later.push_back(h); });
  child->setFixedHeight(70);
  turn();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(later, std::vector<double>{70});
}

TEST(ReceivingExtentBox, ABoxTakenOutBeforeTheTurnEndsReportsNothing) {
  qt_app();
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  int reports = 0;
  QWidget* child = fixed(40);
  auto* box = new ReceivingExtentBox(child, [&](double) { ++reports; });
  column->addWidget(box);
  host.resize(300, 400);
  host.show();  // lays the box out: its report waits for the turn
  ASSERT_EQ(box->lastHeight(), 40.0) << "the height is stored at once";
  box->setParent(nullptr);
  std::unique_ptr<QWidget> owned(box);
  turn();
  EXPECT_EQ(reports, 0);
}

TEST(ReceivingLayoutState, PinsThePanelFrom240WithRoomForIt) {
  struct Case {
    double available;
    std::optional<double> panel;
    bool pinned;
  };
  const std::vector<Case> cases = {
      {239, std::nullopt, false}, {240, std::nullopt, true}, {240, 212, true},
      {240, 213, false},          {500, 472, true},          {500, 473, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReceivingLayoutState::pinsPanel(c.available, c.panel), c.pinned)
        << c.available << " / " << c.panel.value_or(-1);
  }
  ReceivingLayoutState state;
  state.available = 400;
  state.top = 100;
  EXPECT_FALSE(state.takeReport()) << "before both parts are measured";
  state.panel = 60;
  EXPECT_EQ(state.takeReport(), (std::pair<double, double>{188, 400}));
  EXPECT_FALSE(state.takeReport()) << "an unchanged pair reports nothing again";
  state.available = 380;
  EXPECT_EQ(state.takeReport(), (std::pair<double, double>{188, 380}));
}

TEST(VelmoraConnectionManagerLayout, ReportsTheHeightItNeedsAndPinsThePanelWhenThereIsRoom) {
  qt_app();
  std::vector<std::pair<double, double>> reports;
  QWidget* panel = fixed(60);
  auto* layout = new VelmoraConnectionManagerLayout(fixed(40), fixed(50), panel,
                                                    [&](double wanted, double available) {
                                                      reports.emplace_back(wanted, available);
                                                    });
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(layout);
  window.resize(300, 239);
  window.show();
  turn();
  EXPECT_FALSE(layout->panelPinned()) << "239 available: one list";
  ASSERT_FALSE(reports.empty());
  // top = header 40 + gap 10 + board 50; wanted = 100 + 60 + 12 + 16.
  EXPECT_EQ(reports.back(), (std::pair<double, double>{188, 239}));
  const std::size_t before = reports.size();
  window.resize(300, 240);
  turn();
  EXPECT_TRUE(layout->panelPinned()) << "240 available with room for the panel plus 28";
  EXPECT_EQ(reports.size(), before + 1);
  EXPECT_EQ(reports.back(), (std::pair<double, double>{188, 240}));
  EXPECT_EQ(panel->mapTo(&window, QPoint(0, panel->height())).y(), 240 - 8) << "the panel stands at the bottom";
  window.resize(250, 240);
  turn();
  EXPECT_EQ(reports.size(), before + 1) << "a change of width alone reports nothing";
  panel->setFixedHeight(220);  // 240 < 220 + 28: back to one list
  turn();
  EXPECT_FALSE(layout->panelPinned());
  EXPECT_EQ(reports.back(), (std::pair<double, double>{348, 240}));
}

TEST(VelmoraConnectionManagerLayout, WithoutABoardTheTopPartIsTheHeader) {
  qt_app();
  std::optional<std::pair<double, double>> last;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new VelmoraConnectionManagerLayout(fixed(40), nullptr, fixed(60), [&](double w, double a) {
    last = std::pair<double, double>{w, a};
  }));
  window.resize(300, 490);
  window.show();
  turn();
  EXPECT_EQ(last, (std::pair<double, double>{128, 490}));
}

TEST(VelmoraSessionHeader, ShowsTheNameAndTheStatusWithTheTimeWhenThereIsOne) {
  qt_app();
  struct Case {
    std::string name, status, time;
    QString shownName, shownStatus;
  };
  const std::vector<Case> cases = {
      {"", "Request access to your device", "", QString::fromUtf8("远程电脑"),
       QStringLiteral("Request access to your device")},
      {"<b>alice</b>", "Connected", "00:01:05", QStringLiteral("<b>alice</b>"), QString::fromUtf8("Connected · 00:01:05")},
  };
  for (const Case& c : cases) {
    VelmoraSessionHeader header(c.name, c.status, c.time);
    EXPECT_EQ(header.nameText(), c.shownName);
    EXPECT_EQ(header.statusText(), c.shownStatus);
    auto* name = header.findChild<QLabel*>(QStringLiteral("velmoraSessionName"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
  }
  VelmoraSessionHeader header("bob", "Connected", "00:00:00");
  header.setStatus("Disconnected", "");
  EXPECT_EQ(header.statusText(), QStringLiteral("Disconnected"));
}

TEST(ElidedLinesLabel, KeepsAtMostItsLinesAndCutsTheLastWithAnEllipsis) {
  qt_app();
  const QFont font = QApplication::font();
  const QString longText = QStringLiteral("one two three four five six seven eight nine ten eleven twelve");
  const QString two = ElidedLinesLabel::elided(longText, font, 80, 2);
  EXPECT_EQ(two.count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(two.endsWith(QString(QChar(0x2026)))) << two.toStdString();
  EXPECT_EQ(ElidedLinesLabel::elided(QStringLiteral("short"), font, 200, 2), QStringLiteral("short"));
  const QString one = ElidedLinesLabel::elided(QStringLiteral("first\nsecond\nthird"), font, 400, 2);
  EXPECT_EQ(one.count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(one.endsWith(QString(QChar(0x2026)))) << "a cut paragraph says so: " << one.toStdString();
}

TEST(VelmoraPermissionTile, DropsTheFirstLeadingEnableWord) {
  struct Case {
    std::string label, shown;
  };
  const std::vector<Case> cases = {
      {"Enable keyboard/mouse", "keyboard/mouse"}, {"启用剪贴板", "剪贴板"}, {"允许录屏", "录屏"},
      {"Enable 启用x", "启用x"},                     {"enable audio", "enable audio"},
      {"Enabled", "Enabled"},                       {"Audio: Enable ", "Audio: Enable "},
  };
  for (const Case& c : cases) EXPECT_EQ(velmoraPermissionTileLabel(c.label), c.shown) << c.label;
}

// The painted surfaces follow the window's appearance: the palette a window's theme sets is inherited, and the
// board, the tiles and the header paint dark surfaces inside a dark window and light ones inside a light one.
TEST(VelmoraPermissionBoard, PaintedSurfacesFollowTheWindowsAppearance) {
  qt_app();
  struct Look {
    QColor window, text;
    bool dark;
  };
  // The theme's root palette, or only its style sheet's text colour (a window whose palette stayed light).
  const Look looks[] = {{QColor(0xF5, 0xF5, 0xF5), QColor(0x21, 0x21, 0x21), false},
                        {QColor(0x1E, 0x1E, 0x1E), QColor(0xEE, 0xEE, 0xEE), true},
                        {QColor(0xF5, 0xF5, 0xF5), QColor(0xEE, 0xEE, 0xEE), true}};
  for (const Look& look : looks) {
    const bool dark = look.dark;
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, look.window);
    palette.setColor(QPalette::WindowText, look.text);
    window.setPalette(palette);
    auto* column = new QVBoxLayout(&window);
    auto* header = new VelmoraSessionHeader("书房的 Mac", "Connected", "00:00:01");
    column->addWidget(header);
    std::vector<VelmoraPermissionTileSpec> specs(1);
    specs[0].label = "Keyboard";
    specs[0].icon = "keyboard";
    auto* board = new VelmoraPermissionBoard("Permissions", std::move(specs));
    column->addWidget(board);
    window.resize(300, 300);
    window.show();
    turn();
    for (QWidget* painted : {static_cast<QWidget*>(header), static_cast<QWidget*>(board)}) {
      const QImage picture = painted->grab().toImage();
      // Just inside the rounded outline, where only the painted surface is.
      const QColor surface = picture.pixelColor(picture.width() - 6, picture.height() / 2);
      EXPECT_EQ(surface.lightness() < 128, dark) << painted->metaObject()->className() << " " << surface.name().toStdString();
    }
  }
}

TEST(VelmoraPermissionBoard, TilesTwoToARowToggledByTheirValueAndDisabledWithoutAction) {
  qt_app();
  int pressed = 0;
  std::vector<VelmoraPermissionTileSpec> specs;
  specs.push_back({true, "keyboard", "Enable keyboard/mouse", [&] { ++pressed; }});
  specs.push_back({false, "copy", "Enable clipboard", [&] { ++pressed; }});
  specs.push_back({true, "volume", "Enable audio", {}});
  VelmoraPermissionBoard board("Permissions", std::move(specs));
  board.resize(300, 200);
  board.show();
  turn();
  ASSERT_EQ(board.tiles().size(), 3u);
  auto* grid = board.findChild<QGridLayout*>();
  ASSERT_NE(grid, nullptr);
  int row = -1, col = -1, rs = 0, cs = 0;
  grid->getItemPosition(grid->indexOf(board.tiles()[2]), &row, &col, &rs, &cs);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 0) << "the odd last tile shares its row with an empty half";
  EXPECT_EQ(board.tiles()[0]->width(), board.tiles()[1]->width());
  EXPECT_EQ(board.tiles()[0]->shownLabel(), QStringLiteral("keyboard/mouse"));
  EXPECT_TRUE(board.tiles()[0]->isChecked());
  EXPECT_FALSE(board.tiles()[1]->isChecked());
  EXPECT_FALSE(board.tiles()[2]->isEnabled());
  QTest::mouseClick(board.tiles()[1], Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(board.tiles()[1]->isChecked()) << "the tile shows its caller's value until built anew";
  QTest::mouseClick(board.tiles()[2], Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
