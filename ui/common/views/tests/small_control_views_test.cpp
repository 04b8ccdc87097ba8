// The small controls as widgets (offscreen): the refresh button keeps turning while its owner works and stops at a
// whole turn, typing reaches a list's search, the provider button follows the running login, the logo picks the
// first asset that exists, the divider reports its moves, and a window's rebuild wrapper is found from its views.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <string>
#include <vector>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"

namespace velmora::ui::common::views {
namespace {

// Each control is driven from outside: events are sent straight to the widget, observables are set
// by hand, and the outcome is read from the widget's getters, its pixels or what the callbacks
// recorded. Both helpers are static, so the fixture adds no state that one test could leave to the
// next. Where time matters the tests differ: the refresh button runs on the real event loop and is
// polled until it arrives, while the list search reads a clock variable that the test moves
// forward itself. The wrapper test at the end does without the fixture and asks for the
// application on its own.
class SmallControlViews : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  // The size matters: the refresh button's expected size hint is reckoned from these 16 pixels. A
  // QPixmap also needs the application to exist first, which holds inside the fixture's tests.
  static QPixmap dot() {
    QPixmap p(16, 16);
    p.fill(Qt::red);
    return p;
  }
  // sendEvent delivers synchronously, so whatever the click causes can be checked as soon as this
  // returns.
  static void click(QWidget& w) {
    const QPointF at(w.width() / 2.0, w.height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    // The held buttons are empty on release because Qt reports the state after the event, when the
    // left button is already up.
    QMouseEvent release(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton, {}, {});
    QApplication::sendEvent(&w, &press);
    QApplication::sendEvent(&w, &release);
  }
};

TEST_F(SmallControlViews, RefreshButtonTurnsWhileSpinningAndStopsAtAWholeTurn) {
  runtime::Observable<bool> spinning(false);
  int presses = 0;
  // The factory gets no parent, so the unique_ptr owns the button. It is declared after spinning
  // and presses and so goes before them.
  std::unique_ptr<RotationButton> button(make_refresh_button(MyTheme::lightTheme(), dot(), [&] { ++presses; }, spinning));
  button->show();
  // With the 16 pixel picture that is 16 + 2*4 + 2*1 = 26 wide and 16 + 2*4 = 24 high.
  EXPECT_EQ(button->sizeHint(), QSize(16 + 10, 16 + 8)) << "padding 4, margin 1 left and right";
  click(*button);
  EXPECT_EQ(presses, 1);
  // A tap adds a turn even though spinning is false; turns() is the goal and angle() runs after
  // it.
  EXPECT_EQ(button->turns(), 1) << "the tap's turn comes first";
  // The button must come to rest at 360 first, so that the second turn below comes from the switch
  // to spinning and not from the tap.
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return button->angle() == 360.0; }));

  spinning.set(true);
  EXPECT_EQ(button->turns(), 2);
  // At least four, not exactly four, because another turn may begin between two polls.
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return button->turns() >= 4; }))
      << "each finished turn adds one while spinning";
  spinning.set(false);
  // The turn already under way is still finished. If turns() is 4 at this moment, the angle has to
  // arrive at 4 * 360 = 1440.
  const int last = button->turns();
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return button->angle() == last * 360.0; }));
  // Further passes of the event loop give an unwanted extra turn the chance to show up before the
  // count is compared.
  velmora::testing_qt::spin_turns(20);
  EXPECT_EQ(button->turns(), last) << "no more turns once the owner is done";
  EXPECT_EQ(std::fmod(button->angle(), 360.0), 0.0);

  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(button.get(), &enter);
  EXPECT_TRUE(button->hovered());
}

TEST_F(SmallControlViews, TypingReachesTheListsSearchThroughTheBuffer) {
  using Clock = ListSearchActionListener::Clock;
  // The listener asks for the time through the lambda that returns this variable, so every +=
  // below is a pause that costs no real time.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  QWidget list;
  std::vector<std::string> trace;
  new ListSearchActionListener(
      &list, [&](const std::string& t) { trace.push_back("next:" + t); },
      [&](const std::string& t) { trace.push_back("search:" + t); }, [&] { return now; });
  // The character travels in the event's text, apart from the key code: "D" and "d" share Key_D
  // and differ in the text alone.
  auto type = [&](const QString& text, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&list, &press);
  };
  now += std::chrono::seconds(2);
  type(QStringLiteral("D"), Qt::Key_D);
  // The same letter again within the time window asks for the next match, and the buffer stays "d"
  // instead of growing to "dd".
  now += std::chrono::milliseconds(500);
  type(QStringLiteral("d"), Qt::Key_D);
  now += std::chrono::milliseconds(500);
  type(QStringLiteral("o"), Qt::Key_O);
  type(QString(), Qt::Key_Shift);  // no character: nothing
  // After 1600 ms the buffer starts afresh, so the search is for "x" and not for "dox".
  now += std::chrono::milliseconds(1600);
  type(QStringLiteral("x"), Qt::Key_X);
  // Five presses leave four entries, as Shift adds none. The capital D is searched in lower case.
  EXPECT_EQ(trace, (std::vector<std::string>{"search:d", "next:d", "search:do", "search:x"}));
  // A plain QWidget has no focus policy, so this one was set by the listener; without focus the
  // list would get no keys from the user.
  EXPECT_EQ(list.focusPolicy(), Qt::StrongFocus);
}

TEST_F(SmallControlViews, ProviderButtonFollowsTheRunningLogin) {
  runtime::Observable<std::string> cur("");
  bool can_start = true;
  int taps = 0;
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2"><rect width="2" height="2" fill="#f00"/></svg>)";
  ButtonOP button("github", cur, svg, 0xFF2F65BA, [&] { ++taps; }, [&] { return can_start; },
                  [](const std::string& key) { return "T(" + key + ")"; });
  // The key "github" is shown under its proper spelling, inside braces, and the whole phrase goes
  // through the translator in one piece.
  EXPECT_EQ(button.text(), QStringLiteral("T(Continue with {GitHub})"));
  EXPECT_EQ(button.size(), QSize(200, 36));
  EXPECT_FALSE(button.icon().isNull()) << "the given logo";
  EXPECT_EQ(button.property("logoAsset").toString(), QStringLiteral("assets/auth-github.svg"));
  EXPECT_TRUE(button.isEnabled());
  button.click();
  EXPECT_EQ(taps, 1);
  // can_start is still true here, so the running login alone is what disables the button.
  cur.set("parlane");
  EXPECT_FALSE(button.isEnabled()) << "the account login runs";
  cur.set("");
  EXPECT_TRUE(button.isEnabled());
  // A plain bool tells nobody that it changed; the button can take notice of it when cur changes
  // next.
  can_start = false;
  cur.set("gitlab");
  EXPECT_FALSE(button.isEnabled()) << "another provider's login runs";

  // Every optional argument is left out: without a translator the phrase appears as it is, and a
  // provider that is not known by name gets a capital first letter and the default logo.
  ButtonOP plain("example", cur, std::nullopt, 0xFF2F65BA, {}, {}, {});
  EXPECT_EQ(plain.text(), QStringLiteral("Continue with {Example}"));
  EXPECT_EQ(plain.property("logoAsset").toString(), QStringLiteral("assets/auth-default.svg"));
  EXPECT_FALSE(plain.icon().isNull());
  EXPECT_EQ(plain.property("drawnLogo").toString(), QStringLiteral("assets/auth-default.svg"));
  EXPECT_EQ(button.property("drawnLogo").toString(), QStringLiteral("given"));
  // A named provider without SVG text: the build ships no provider marks, so the default logo is drawn.
  ButtonOP named("github", cur, std::nullopt, 0xFF2F65BA, {}, {}, {});
  // logoAsset names the picture that belongs to the provider, drawnLogo the one that was really
  // painted, so the two may differ.
  EXPECT_EQ(named.property("logoAsset").toString(), QStringLiteral("assets/auth-github.svg"));
  EXPECT_EQ(named.property("drawnLogo").toString(), QStringLiteral("assets/auth-default.svg"));
  EXPECT_FALSE(named.icon().isNull());
}

TEST_F(SmallControlViews, LogoTakesTheFirstAssetThatExistsOncePerBrightness) {
  // Twice as wide as the 300 by 60 box allows and exactly as high, so the width decides: the scale
  // is 300 / 600 = 0.5 and 60 becomes 30.
  QImage wide(600, 60, QImage::Format_ARGB32);
  wide.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  wide.save(&buffer, "PNG");
  std::vector<std::string> asked;
  // There is no dark logo, which forces the fallback to logo.png, and the light one exists but
  // cannot be decoded.
  std::map<std::string, QByteArray> assets{{"assets/logo.png", png}, {"assets/logo_light.png", QByteArray("not a picture")}};
  CustomLogo logo([&](const std::string& name) -> std::optional<QByteArray> {
    // Misses are recorded too, so the list shows the order in which names are tried.
    asked.push_back(name);
    auto it = assets.find(name);
    return it == assets.end() ? std::nullopt : std::optional<QByteArray>(it->second);
  });
  logo.show();
  logo.setDark(true);
  EXPECT_EQ(asked, (std::vector<std::string>{"assets/logo_dark.png", "assets/logo.png"}));
  ASSERT_TRUE(logo.picture()->isVisibleTo(&logo));
  EXPECT_EQ(logo.picture()->pixmap().size(), QSize(300, 30)) << "scaled to fit 300 by 60";
  logo.setDark(true);
  EXPECT_EQ(asked.size(), 2u) << "looked up once per brightness";
  // Being there is enough to be chosen: the broken light picture ends the search, and logo.png is
  // not asked for in its place.
  logo.setDark(false);
  EXPECT_EQ(asked.back(), "assets/logo_light.png");
  EXPECT_TRUE(logo.picture()->isVisibleTo(&logo));
  EXPECT_TRUE(logo.picture()->pixmap().isNull()) << "a picture that does not load is an empty box";

  assets.clear();
  CustomLogo none([&](const std::string& name) -> std::optional<QByteArray> {
    auto it = assets.find(name);
    return it == assets.end() ? std::nullopt : std::optional<QByteArray>(it->second);
  });
  none.setDark(false);
  // isVisibleTo leaves the parent's own state out of account, which is needed here because this
  // logo is not shown.
  EXPECT_FALSE(none.picture()->isVisibleTo(&none)) << "nothing without a logo";
}

TEST_F(SmallControlViews, DividerReportsHorizontalMovesWithTheButtonHeld) {
  std::vector<double> moves;
  DraggableDivider divider([&](double dx) { moves.push_back(dx); }, 2);
  divider.resize(5, 100);
  EXPECT_EQ(divider.width(), 5);
  EXPECT_EQ(divider.cursor().shape(), Qt::SizeHorCursor);
  // The local point stays at (2, 50) and just the global x varies, so the reported distances can
  // come from nothing but global positions.
  auto send = [&](QEvent::Type type, double x, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(2, 50), QPointF(x, 50), Qt::LeftButton, held, {});
    QApplication::sendEvent(&divider, &e);
  };
  // The press sets the start at 100. Each move is measured from the one before: 107 - 100 = 7,
  // then 104 - 107 = -3. The move to 120 has no button held and reports nothing.
  send(QEvent::MouseButtonPress, 100, Qt::LeftButton);
  send(QEvent::MouseMove, 107, Qt::LeftButton);
  send(QEvent::MouseMove, 104, Qt::LeftButton);
  send(QEvent::MouseMove, 120, Qt::NoButton);
  EXPECT_EQ(moves, (std::vector<double>{7, -3}));
  const QImage shot = divider.grab().toImage();
  EXPECT_NE(shot.pixelColor(2, 50), shot.pixelColor(0, 50)) << "the line sits inside the padding";
  EXPECT_EQ(shot.pixelColor(0, 50), shot.pixelColor(4, 50));
}

TEST_F(SmallControlViews, FixedWidthButtonKeepsItsDefaults) {
  int taps = 0;
  std::unique_ptr<QPushButton> button(make_fixed_width_button("Actions", [&] { ++taps; }));
  EXPECT_EQ(button->width(), 150);
  EXPECT_EQ(button->font().pixelSize(), 20);
  button->click();
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace velmora::ui::common::views

namespace velmora::ui::common::views {
namespace {

// RefreshWrapper.of finds the wrapper of the window from any view below it (and from the root); outside any wrapper
// it answers none and says so. Its rebuild logs the window, marks the views below, tells the frame, then itself.
TEST(RefreshWrapperTest, OfFindsTheNearestWrapperAndRebuildRunsItsStepsInOrder) {
  // This test has no fixture, so the application is fetched here, before the first QWidget is
  // made.
  velmora::testing_qt::qt_app();
  std::vector<std::string> lines, steps;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  QWidget root;
  auto* page = new QWidget(&root);
  auto* deep = new QLabel(QStringLiteral("text"), page);
  QWidget outside;
  EXPECT_EQ(RefreshWrapper::of(deep, log), nullptr);
  EXPECT_EQ(RefreshWrapper::of(nullptr, log), nullptr);
  // Both misses, the view without a wrapper and the null view, write the same line, one each.
  EXPECT_EQ(lines, (std::vector<std::string>(2, RefreshWrapper::kMissingLine)));

  lines.clear();
  RefreshWrapper::Steps s;
  s.window_name = [] { return std::string("3"); };
  s.mark_subtree = [&] { steps.push_back("mark"); };
  s.update_window_frame = [&] { steps.push_back("frame"); };
  s.rebuild_self = [&] { steps.push_back("self"); };
  s.log = log;
  // The wrapper gets the root as its parent, and the pointer is kept for comparison, not for
  // deletion.
  auto* wrapper = new RefreshWrapper(&root, std::move(s));
  // The casts give the braced list a single element type, as deep is a QLabel pointer and page a
  // QWidget pointer.
  for (const QWidget* from : {static_cast<const QWidget*>(deep), static_cast<const QWidget*>(page),
                              static_cast<const QWidget*>(&root)}) {
    EXPECT_EQ(RefreshWrapper::of(from, log), wrapper);
  }
  EXPECT_EQ(RefreshWrapper::of(&outside, log), nullptr) << "another window's views do not reach it";
  // One line for four lookups: the three that found the wrapper logged nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{RefreshWrapper::kMissingLine}));
  lines.clear();
  wrapper->rebuild();
  EXPECT_EQ(lines, (std::vector<std::string>{"=====Global State Rebuild (win-3)====="}));
  EXPECT_EQ(steps, (std::vector<std::string>{"mark", "frame", "self"}));
}

}  // namespace
}  // namespace velmora::ui::common::views
