// The popup menu's placement rules and its body, and the menu entries' activation and switch rules.

#include "velmora/ui/desktop/widgets/popup_menu.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/menu_entries.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Checks popupMenuPosition as a pure function, with no widget shown. The anchor's four numbers are
// distances from the window's left, top, right and bottom edges, not a position and a size: {100,
// 50, 690, 540} in an 800 x 600 window is a 10 x 10 spot at (100, 50).
TEST(PopupMenuPosition, TheMenuFitsTheWindowWithoutAMargin) {
  const QSize window(800, 600);
  const QSize menu(200, 300);
  struct Case {
    RelativeRect anchor;
    bool rtl;
    Padding padding;
    QPoint want;
    const char* why;
  };
  // Two rows worked through: with left 700 a 200 wide menu would reach 900, past 800, so it moves
  // to 600. Right to left, a right distance of 200 puts the anchor's right edge at 600 and the
  // menu starts at 400; its top of 400 plus 300 passes 600, so it moves up to 300.
  const Case cases[] = {
      {{100, 50, 690, 540}, false, {}, {100, 50}, "room enough: at the anchor's top-left"},
      {{700, 50, 90, 540}, false, {}, {600, 50}, "near the right edge: ends at the window's edge"},
      {{-20, 50, 810, 540}, false, {}, {0, 50}, "left of the window: starts at the edge"},
      {{100, 400, 690, 190}, false, {}, {100, 300}, "taller than the room below: ends at the bottom"},
      {{100, 400, 200, 190}, true, {}, {400, 300}, "right to left: its right edge at the anchor's right edge"},
      {{100, -5, 690, 590}, false, {0, 24, 0, 0}, {100, 24}, "above the top padding: at the padding"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(popupMenuPosition(c.anchor, window, menu, c.padding, c.rtl), c.want) << c.why;
  }
  // As tall as a menu can be (the window less its padding): the top stays at the top padding.
  EXPECT_EQ(popupMenuPosition({100, 400, 690, 190}, window, QSize(200, 590), {0, 10, 0, 0}, false).y(), 10);
  // The area nearest the anchor holds the menu.
  const std::vector<QRect> areas = {QRect(0, 0, 400, 600), QRect(410, 0, 390, 600)};
  // The anchor at 700 lies in the second area, which ends at 800, so the menu starts at 600.
  EXPECT_EQ(popupMenuPosition({700, 50, 90, 540}, window, menu, {}, false, areas), QPoint(600, 50));
  // The whole window would have room for the menu at 300, but the first area ends at 400, so the
  // menu must start at 200 rather than cross into the second one.
  EXPECT_EQ(popupMenuPosition({300, 50, 490, 540}, window, menu, {}, false, areas), QPoint(200, 50));
}

// Base of the menu tests: WithQtApp supplies the Qt application that widgets need, and the
// scheduler is a member so that it outlives the menus and tasks a test creates in its own body.
class MenuTest : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  // The tests drive this by hand: after a press or a completed answer they call run_pending, and
  // only then look at what the waiting tasks have done.
  runtime::ManualScheduler scheduler;
};

TEST_F(MenuTest, TheMenuIsAsWideAsItsWidestItemAndAPressClosesIt) {
  QWidget window;
  window.resize(800, 600);
  int tapped = 0;
  std::vector<PopupMenuEntry> entries;
  PopupMenuItem small;
  small.onTap = [&] { ++tapped; };
  small.child = [] { return new QLabel(QStringLiteral("x")); };
  PopupMenuItem wide;
  wide.child = [] {
    auto* label = new QLabel(QStringLiteral("a much longer item text"));
    label->setFixedWidth(240);
    return label;
  };
  entries.emplace_back(std::move(small));
  entries.emplace_back(PopupMenuDivider{16});
  entries.emplace_back(std::move(wide));
  PopupMenu* shown = nullptr;
  // The callback hands out the menu during the call, which is why shown can be checked right after
  // it. The task stands for the open menu and becomes ready when the menu closes, so it has to be
  // kept for the whole test.
  auto task = showMenu(&window, scheduler, std::move(entries), RelativeRect{700, 10, 90, 580},
                       [&](PopupMenu* menu) { shown = menu; });
  ASSERT_NE(shown, nullptr);
  // The second item's label is fixed at 240 wide and the menu adds 32 around it; the short "x"
  // item has no say in the width.
  EXPECT_EQ(shown->width(), 240 + 32);
  // From the anchor's left of 700 a 272 wide menu would end at 972, so it is moved to end at the
  // window's edge, at 528.
  EXPECT_EQ(shown->x(), 800 - shown->width());
  EXPECT_FALSE(task.is_ready());
  static_cast<QPushButton*>(shown->entryWidgets()[0])->click();
  scheduler.run_pending();
  EXPECT_TRUE(task.is_ready());
  EXPECT_EQ(tapped, 1);
}

TEST_F(MenuTest, AMenuTallerThanTheWindowScrollsInsideIt) {
  QWidget window;
  window.resize(400, 300);
  window.show();
  std::vector<PopupMenuEntry> entries;
  // 40 entries of 30 pixels need at least 1200 pixels in a window 300 high, so the menu cannot be
  // shown without scrolling.
  for (int i = 0; i < 40; ++i) {
    PopupMenuItem item;
    item.height = 30;
    item.child = [i] { return new QLabel(QString::number(i)); };
    entries.emplace_back(std::move(item));
  }
  PopupMenu* shown = nullptr;
  auto task = showMenu(&window, scheduler, std::move(entries), RelativeRect{50, 200, 250, 80},
                       [&](PopupMenu* menu) { shown = menu; });
  ASSERT_NE(shown, nullptr);
  auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("PopupMenuScroll"));
  ASSERT_NE(scroll, nullptr);
  // Lets Qt deliver the pending show and layout events first; the geometry and the scroll range
  // read below depend on them.
  QApplication::processEvents();
  // The anchor's top is 200, but a menu that needs the full height is moved up to 0 and takes all
  // 300 pixels. Sideways there is room, so it keeps the anchor's left of 50.
  EXPECT_EQ(scroll->geometry().top(), 0);
  EXPECT_EQ(scroll->height(), 300);
  EXPECT_EQ(scroll->x(), 50);
  // The last entry is reached by scrolling to the end.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QWidget* last = shown->entryWidgets().back();
  // Maps the entry's bottom edge into the visible part of the scroll area. A value above 0 and no
  // greater than the viewport's height means that this edge is on view, so the entry can be
  // reached.
  const QPoint in_view = last->mapTo(scroll->viewport(), QPoint(0, last->height()));
  EXPECT_LE(in_view.y(), scroll->viewport()->height());
  EXPECT_GT(in_view.y(), 0);
  static_cast<QPushButton*>(last)->click();
  scheduler.run_pending();
  EXPECT_TRUE(task.is_ready());
}

TEST_F(MenuTest, EntryColoursFollowTheLookTheDangerAndTheEnabledState) {
  const common::ThemeData& theme = common::MyTheme::lightTheme();
  const common::ColorScheme& scheme = theme.colorScheme;
  // The expected colours are worked out from the theme with fallbacks for its optional values, so
  // the test holds for whatever colours the light theme has.
  const common::Argb text = theme.textTheme.titleLarge.color.value_or(scheme.onSurface);
  const common::Argb muted = scheme.onSurfaceVariant.value_or(scheme.onSurface);
  // The product look comes from the marker of the menu's theme alone: the same colours with it.
  common::ThemeData marked = theme;
  // The entries below keep a pointer to this copy or to the original, so both must live until the
  // loop ends.
  marked.velmoraIconTheme = common::VelmoraIconTheme{};
  struct Case {
    bool product, danger, enabled;
    common::Argb label;
    std::optional<common::Argb> symbol;  // none: no symbol drawn
    double points;
  };
  const Case cases[] = {
      {false, false, true, text, std::nullopt, 14},
      {false, false, false, MenuEntryButton::kDisabledTextColor, std::nullopt, 14},
      {false, true, true, text, std::nullopt, 14},  // the upstream look has no danger colour
      {true, false, true, text, muted, 13},
      {true, true, true, scheme.error, scheme.error, 13},
      {true, true, false, MenuEntryButton::kDisabledTextColor, scheme.error, 13},  // the symbol keeps it
  };
  for (const Case& c : cases) {
    MenuEntryButton entry;
    entry.label = "Disconnect";
    entry.symbol = "power";
    entry.theme = c.product ? &marked : &theme;
    entry.danger = c.danger;
    entry.enabled = std::make_shared<runtime::Observable<bool>>(c.enabled);
    MenuConfig config;
    auto items = entry.build(config);
    ASSERT_EQ(items.size(), 1u);
    // child() returns a bare widget for the caller to own. Here no menu takes it over as its
    // parent, so the unique_ptr has to delete it.
    std::unique_ptr<QWidget> row(std::get<PopupMenuItem>(items[0]).child());
    auto* label = row->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    // A palette keeps separate colours for enabled and disabled widgets. The test reads the group
    // that belongs to the entry's state, as the other group may hold a different colour.
    const QPalette::ColorGroup group = c.enabled ? QPalette::Active : QPalette::Disabled;
    EXPECT_EQ(label->palette().color(group, QPalette::WindowText).rgba(), c.label)
        << c.product << c.danger << c.enabled;
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), c.points);
    auto* symbol = row->findChild<QLabel*>(QStringLiteral("symbol"));
    // Stops the test when a symbol is present without an expected colour, so *c.symbol below is
    // never read while empty.
    ASSERT_EQ(symbol != nullptr, c.symbol.has_value()) << c.product << c.danger << c.enabled;
    if (symbol != nullptr) {
      EXPECT_FALSE(symbol->pixmap().isNull());
      // The colour is read from a property set on the label, since edge smoothing would make
      // single pixels of the picture unreliable.
      EXPECT_EQ(symbol->property("colour").value<common::Argb>(), *c.symbol) << c.danger << c.enabled;
    }
  }
}

TEST_F(MenuTest, ADisabledEntryTurnsOnWhileTheMenuIsOpen) {
  int runs = 0;
  MenuEntryButton entry;
  entry.label = "Go";
  entry.action = [&] { ++runs; };
  entry.enabled = std::make_shared<runtime::Observable<bool>>(false);
  // The widgets are built while the entry is still disabled. The entry and the menu share one
  // Observable, which is how a later change can reach a row that already exists.
  PopupMenu menu(entry.build(MenuConfig{}));
  auto* button = static_cast<QPushButton*>(menu.entryWidgets()[0]);
  auto* label = button->findChild<QLabel*>(QStringLiteral("label"));
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(label->palette().color(QPalette::Disabled, QPalette::WindowText).rgba(), MenuEntryButton::kDisabledTextColor);
  button->click();
  EXPECT_EQ(runs, 0);
  // No run_pending follows: the change must reach the button and its label within set() itself.
  entry.enabled->set(true);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(label->isEnabled());
  button->click();
  EXPECT_EQ(runs, 1);
}

// Calls activate() directly, with no menu, and records each callback in order. A closing entry
// must run close, then dismissed, then its action, so that the action starts when the menu has
// already been told to go.
TEST_F(MenuTest, ActionEntriesCloseFirstWhenAskedAndDoNothingWhileDisabled) {
  std::vector<std::string> order;
  MenuEntryButton entry;
  entry.label = "Go";
  entry.action = [&] { order.push_back("action"); };
  entry.closeMenu = [&] { order.push_back("close"); };
  entry.onDismissed = [&] { order.push_back("dismissed"); };
  entry.activate();
  // closeMenu and onDismissed are set but stay silent, because dismissOnClicked is off unless an
  // entry asks for it.
  EXPECT_EQ(order, std::vector<std::string>{"action"});
  order.clear();
  entry.dismissOnClicked = true;
  entry.activate();
  EXPECT_EQ(order, (std::vector<std::string>{"close", "dismissed", "action"}));
  order.clear();
  entry.enabled = std::make_shared<runtime::Observable<bool>>(false);
  entry.activate();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(std::get<PopupMenuItem>(entry.build(MenuConfig{})[0]).enabled);
  entry.enabled->set(true);
  entry.activate();
  EXPECT_EQ(order.back(), "action");
}

TEST_F(MenuTest, InAMenuOnlyEntriesMadeToDismissCloseItAndABoxFollowsItsValue) {
  QWidget window;
  window.resize(800, 600);
  std::vector<std::string> order;
  MenuEntryButton stay;
  stay.label = "Stay";
  stay.action = [&] { order.push_back("stay"); };
  // The setter records the value it is given, so the order list tells a press on the switch apart
  // from a change made to its value directly.
  MenuEntrySwitchSync toggle([&](bool v) -> runtime::Task<void> {
    order.push_back(v ? "on" : "off");
    co_return;
  }, false, "Toggle");
  MenuEntryButton go;
  go.label = "Go";
  go.dismissOnClicked = true;
  go.action = [&] { order.push_back("go"); };
  std::vector<PopupMenuEntry> entries;
  for (MenuEntryBase* entry : std::initializer_list<MenuEntryBase*>{&stay, &toggle, &go}) {
    for (PopupMenuEntry& built : entry->build(MenuConfig{})) entries.push_back(std::move(built));
  }
  PopupMenu* shown = nullptr;
  auto task = showMenu(&window, scheduler, std::move(entries), RelativeRect{10, 10, 700, 500},
                       [&](PopupMenu* menu) { shown = menu; });
  ASSERT_NE(shown, nullptr);
  // The callbacks need the menu, which exists only once showMenu has run, so they are set here
  // although the entries' widgets are built by now.
  for (MenuEntryBase* entry : std::initializer_list<MenuEntryBase*>{&stay, &toggle, &go}) {
    entry->closeMenu = [shown] { shown->onClose(); };
  }
  auto press = [&](std::size_t i) {
    static_cast<QPushButton*>(shown->entryWidgets()[i])->click();
    scheduler.run_pending();
  };
  press(0);
  EXPECT_FALSE(task.is_ready()) << "an entry not made to dismiss leaves the menu open";
  press(1);
  EXPECT_FALSE(task.is_ready());
  auto* box = shown->entryWidgets()[1]->findChild<QCheckBox*>(QStringLiteral("check"));
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isChecked()) << "the open menu shows the value written";
  // Writing the value directly updates the box but does not call the setter, which is why the
  // order checked at the end has no "off".
  toggle.value.set(false);
  EXPECT_FALSE(box->isChecked());
  press(2);
  EXPECT_TRUE(task.is_ready());
  EXPECT_EQ(order, (std::vector<std::string>{"stay", "on", "go"}));
}

TEST_F(MenuTest, ASwitchShowsWhatTheStoreReportsAfterTheWrite) {
  bool stored = false;
  bool ignore_writes = true;
  runtime::Completer<bool> slow(scheduler);
  bool first_read = true;
  MenuEntrySwitch entry(
      [&]() -> runtime::Task<bool> {
        // Only the first read waits for the completer; later reads answer at once from the store.
        // The flag is cleared before the wait, so a second read during it would not wait too.
        if (first_read) {
          first_read = false;
          co_return co_await slow.task();
        }
        co_return stored;
      },
      [&](bool v) -> runtime::Task<void> {
        if (!ignore_writes) stored = v;
        co_return;
      },
      "Lock after session end");
  EXPECT_FALSE(entry.value.get());  // unchecked until the slow getter answers
  slow.complete(true);
  scheduler.run_pending();
  EXPECT_TRUE(entry.value.get());
  // The first answer was true while the store still held false. This brings the two together
  // before the first press.
  stored = true;
  // The press asks for the opposite of the shown true, the store stays at true, and the read after
  // the write puts true back. Once writes count, the same press stores false and the switch shows
  // false.
  entry.press();  // asks for false; the store ignores it
  scheduler.run_pending();
  EXPECT_TRUE(entry.value.get());
  ignore_writes = false;
  entry.press();
  scheduler.run_pending();
  EXPECT_FALSE(entry.value.get());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
