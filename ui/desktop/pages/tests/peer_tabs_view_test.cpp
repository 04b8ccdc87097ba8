// The peer area's switch bar offscreen: the shown tabs in their order with the current one checked and its content
// shown, a click storing and showing its tab, hidden tabs leaving the bar, names as plain text.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFocusEvent>
#include <QLabel>
#include <map>
#include <set>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <functional>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class PeerTabsViewTest : public testing_qt::WithQtApp, public ::testing::Test {};

// Buttons are addressed by their place in the bar, content and stored values by tab number. With
// the order 3, 0, 1, 2 the button at place 1 is tab 0, and the one at place 2 is tab 1, the
// favourites.
TEST_F(PeerTabsViewTest, TheBarFollowsTheModelAndAClickStoresTheTab) {
  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> options{{"peer-tab-order", "[3,0,1,2,4]"}};
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  // The count() test keeps a mere read from adding an empty entry to the map, which operator[]
  // would do.
  md.localUiOption = [&](const std::string& key) { return options.count(key) ? options[key] : std::string(); };
  md.setLocalUiOption = [&](const std::string& key, const std::string& value) { options[key] = value; };
  md.disableGroupPanel = true;
  // One name holds markup on purpose. The button must show it literally, and the tooltip must
  // escape it, because Qt renders a tooltip that looks like HTML as rich text.
  md.translate = [](const std::string& key) { return key == "Favorites" ? "<i>Fav</i>" : key; };
  models::PeerTabModel tabs(std::move(md));

  PeerTabsView::Deps d;
  d.tabs = &tabs;
  // The pointers are kept so that currentContent() can be compared by identity: labels[i] is the
  // content of tab i, wherever the order puts its button.
  std::array<QLabel*, models::kPeerTabCount> labels{};
  for (int i = 0; i < models::kPeerTabCount; ++i) {
    labels[static_cast<std::size_t>(i)] = new QLabel(QString::number(i));
    d.content[static_cast<std::size_t>(i)] = labels[static_cast<std::size_t>(i)];
  }
  std::vector<int> stored;
  d.storeCurrentTab = [&](int tab) { stored.push_back(tab); };
  PeerTabsView view(std::move(d));

  // Asks the view for its buttons at each call, since a change of the model makes the bar again
  // and an earlier list would be out of date.
  auto shown = [&] {
    std::vector<int> out;
    for (const auto& [button, tab] : view.buttons()) out.push_back(tab);
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<int>{3, 0, 1, 2})) << "the group tab is not allowed";
  // The current tab is 0 although the stored order starts with 3: the order places the buttons but
  // does not choose the tab.
  EXPECT_EQ(view.currentContent(), labels[0]);
  EXPECT_TRUE(view.buttons()[1].first->isChecked());
  EXPECT_EQ(view.buttons()[2].first->text().toStdString(), "<i>Fav</i>");
  EXPECT_EQ(view.buttons()[2].first->toolTip().toStdString(), "&lt;i&gt;Fav&lt;/i&gt;");

  view.buttons()[0].first->click();
  EXPECT_EQ(stored, (std::vector<int>{3}));
  EXPECT_EQ(tabs.currentTab(), 3);
  EXPECT_EQ(view.currentContent(), labels[3]);
  EXPECT_TRUE(view.buttons()[0].first->isChecked());
  EXPECT_FALSE(view.buttons()[1].first->isChecked());

  // Tab 3 is the current one after the click above, so this also tests the choice of a
  // replacement: 0 is the first of the remaining 0, 1, 2.
  tabs.setTabVisible(3, false);
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(view.currentContent(), labels[0]) << "hiding the current tab shows the first one left";

  // The visibility menu: the allowed tabs in their order, checked when shown; toggling one shows or hides it.
  std::unique_ptr<QMenu> menu(view.visibilityMenu());
  // The hidden address book must still be listed, unchecked, or there would be no way to bring it
  // back. The group tab is missing because it is not allowed at all.
  std::vector<std::pair<std::string, bool>> entries;
  for (QAction* action : menu->actions()) entries.emplace_back(action->text().toStdString(), action->isChecked());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                         {"Address book", false}, {"Recent sessions", true}, {"<i>Fav</i>", true}, {"Discovered", true}}));
  // The tab returns to the front, its place in the stored order, and not to the end of the bar.
  // The stored list has five values, one for each tab number, so the group tab counts as visible
  // there even while it is not allowed.
  menu->actions()[0]->toggle();
  EXPECT_EQ(shown(), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(options["peer-tab-visible"], "[true,true,true,true,true]");
}

// One view is taken through several tabs in turn, so each step relies on the tab, search text and
// selection left by the steps before it.
TEST_F(PeerTabsViewTest, TheToolsOfEachTabAndTheSelectionBar) {
  runtime::ManualScheduler scheduler;
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.translate = [](const std::string& key) { return key; };
  models::PeerTabModel tabs(std::move(md));
  runtime::Observable<std::string> search{std::string()};
  runtime::Observable<std::string> sort{std::string("Remote ID")};
  std::vector<std::string> stored_sorts;
  std::vector<PeerCardLayout> stored_layouts;
  std::vector<std::pair<int, bool>> loads;
  PeerTabsView::Deps d;
  d.tabs = &tabs;
  d.searchText = &search;
  d.sortType = &sort;
  d.storeSortType = [&](const std::string& type) { stored_sorts.push_back(type); };
  d.layout = PeerCardLayout::tile;
  d.storeLayout = [&](PeerCardLayout layout) { stored_layouts.push_back(layout); };
  d.load = [&](int tab, bool hint) { loads.emplace_back(tab, hint); };
  // The wrapper shows which texts are translated for display. The sort type must be stored without
  // it: the entry "T(Remote Host)" stores "Remote Host".
  d.translate = [](const std::string& key) { return "T(" + key + ")"; };
  std::vector<std::pair<int, std::vector<std::string>>> deleted;
  std::vector<std::vector<std::string>> favourited;
  d.deleteSelected = [&](models::PeerTabIndex tab, std::vector<std::string> ids) {
    deleted.emplace_back(static_cast<int>(tab), std::move(ids));
  };
  d.addToFavourites = [&](std::vector<std::string> ids) { favourited.push_back(std::move(ids)); };
  PeerTabsView view(std::move(d));
  // Looks the tool up by object name and gives null when the bar has none. It has to be asked
  // again after each step, as a rebuild can replace the tools.
  auto tool = [&](const char* name) { return view.findChild<QToolButton*>(QString::fromLatin1(name)); };
  // Finds an entry by its translated label, or null when no entry has it. The button must have a
  // menu.
  auto menu_entry = [&](QToolButton* button, const std::string& label) -> QAction* {
    for (QAction* action : button->menu()->actions()) {
      if (action->text().toStdString() == label) return action;
    }
    return nullptr;
  };

  // The recent tab: search, card layout; no sort, refresh or select (nothing shown yet).
  ASSERT_NE(view.searchField(), nullptr);
  EXPECT_EQ(view.searchField()->placeholderText().toStdString(), "T(Search ID)");
  EXPECT_EQ(tool("peerSort"), nullptr);
  // The refresh tool outlives the bar's rebuilds (its turns go on): elsewhere it is only hidden.
  ASSERT_NE(tool("peerRefresh"), nullptr);
  EXPECT_FALSE(tool("peerRefresh")->isVisibleTo(&view));
  EXPECT_EQ(tool("peerSelect"), nullptr);
  ASSERT_NE(tool("peerLayout"), nullptr);
  QAction* list = menu_entry(tool("peerLayout"), "T(List)");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(menu_entry(tool("peerLayout"), "T(Small tiles)")->isChecked()) << "the layout it started with";
  list->trigger();
  EXPECT_EQ(view.cardLayout(), PeerCardLayout::list);
  EXPECT_EQ(stored_layouts, (std::vector<PeerCardLayout>{PeerCardLayout::list}));

  view.searchField()->setText(QStringLiteral("abc"));
  EXPECT_EQ(search.get(), "abc");

  // The favourites: the sort menu; a choice sets and stores the sort type.
  view.buttons()[1].first->click();
  // The whole list is compared, so this also shows that building the view on the recent tab asked
  // for no load.
  EXPECT_EQ(loads, (std::vector<std::pair<int, bool>>{{1, true}})) << "a selected tab loads with the hint";
  ASSERT_NE(tool("peerSort"), nullptr);
  menu_entry(tool("peerSort"), "T(Remote Host)")->trigger();
  EXPECT_EQ(sort.get(), "Remote Host");
  EXPECT_EQ(stored_sorts, (std::vector<std::string>{"Remote Host"}));
  EXPECT_EQ(view.searchField()->text().toStdString(), "abc") << "the search text stays across tabs";

  // The address book: refresh forces its pull.
  view.handleTabSelection(3);
  ASSERT_TRUE(tool("peerRefresh")->isVisibleTo(&view));
  tool("peerRefresh")->click();
  // Only the last call is compared, since the list still holds the load of the favourites. False
  // is what sets a forced pull apart from the load at a tab's selection.
  EXPECT_EQ(loads.back(), (std::pair<int, bool>{3, false}));

  // Select appears with a list; the selection bar replaces the tabs and tools.
  std::vector<common::rvks::Peer> shown(3);
  for (int i = 0; i < 3; ++i) shown[static_cast<std::size_t>(i)].id = std::to_string(i);
  tabs.setCurrentTabCachedPeers(shown);
  // Carries out what the model put on the scheduler, so that the bar is checked after the new list
  // has reached it.
  scheduler.run_pending();
  ASSERT_NE(tool("peerSelect"), nullptr);
  tool("peerSelect")->click();
  EXPECT_TRUE(tabs.multiSelectionMode());
  EXPECT_TRUE(view.buttons().empty());
  auto* count = view.findChild<QLabel*>(QStringLiteral("selectedCount"));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->text().toStdString(), "0 T(Selected)");
  EXPECT_EQ(tool("selectionDelete"), nullptr) << "no actions while nothing is selected";
  ASSERT_NE(tool("selectAll"), nullptr);
  // Changes the selection from none to all three, which must make the bar again: the delete tool
  // was missing just before and is looked up anew below.
  tool("selectAll")->click();
  EXPECT_EQ(tabs.selectedPeers().size(), 3u);
  ASSERT_NE(tool("selectionDelete"), nullptr);
  EXPECT_EQ(tool("selectionFavorite"), nullptr) << "adding to the favourites is for the recent sessions";
  tool("selectionDelete")->click();
  ASSERT_EQ(deleted.size(), 1u);
  // The callback gets the tab that was current, 3, and the ids in the list's order. Deleting does
  // not end the selection mode, so the close tool is still there to be clicked afterwards.
  EXPECT_EQ(deleted[0], (std::pair<int, std::vector<std::string>>{3, {"0", "1", "2"}}));
  EXPECT_EQ(tool("selectAll"), nullptr) << "hidden once every shown peer is selected";
  tool("selectionClose")->click();
  EXPECT_FALSE(tabs.multiSelectionMode());
  // All five tabs return here, because this model does not disable the group panel as the first
  // test's does.
  EXPECT_EQ(view.buttons().size(), 5u);

  // A number above the known range, such as "7", still gives the list layout, while text that is
  // no number gives no value at all, so a caller can tell "nothing usable stored" from a choice.
  const std::pair<const char*, std::optional<PeerCardLayout>> stored[] = {
      {"0", PeerCardLayout::grid}, {"1", PeerCardLayout::tile}, {"2", PeerCardLayout::list},
      {"7", PeerCardLayout::list}, {"", std::nullopt},          {"x", std::nullopt}};
  for (const auto& [text, layout] : stored) EXPECT_EQ(PeerTabsView::storedLayout(text), layout) << text;
}


// What the build fixes, the collapsed search, the tag panel's switch, a drop moving a tab, and the address-book
// actions of the selection bar.
TEST_F(PeerTabsViewTest, FixedOptionsTheSearchToolTheTagSwitchADropAndTheBookActions) {
  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> options;
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.localUiOption = [&](const std::string& key) { return options.count(key) ? options[key] : std::string(); };
  md.setLocalUiOption = [&](const std::string& key, const std::string& value) { options[key] = value; };
  md.translate = [](const std::string& key) { return key; };
  models::PeerTabModel tabs(std::move(md));
  runtime::Observable<std::string> search{std::string("kept")};
  runtime::Observable<bool> hidden{false};
  // The set is read through optionFixed at the time of each action, so clearing it later in the
  // test frees the tabs without building a new view.
  std::set<std::string> fixed{"peer-tab-index", "peer-tab-visible", "peer-card-ui-type"};
  std::vector<std::string> calls;
  bool can_add = true;
  PeerTabsView::Deps d;
  d.tabs = &tabs;
  d.searchText = &search;
  d.translate = [](const std::string& key) { return key; };
  d.optionFixed = [&](const std::string& key) { return fixed.count(key) > 0; };
  d.hideAbTagsPanel = &hidden;
  // The view only reports the click; the callback changes the observable, and the tool's check
  // mark follows that. The two are opposite: hidden true means unchecked.
  d.toggleTags = [&] {
    calls.push_back("toggle");
    hidden.set(!hidden.get());
  };
  d.canAddToBook = [&](models::PeerTabIndex) { return can_add; };
  d.addToBook = [&](std::vector<common::rvks::Peer> peers) { calls.push_back("add " + std::to_string(peers.size())); };
  d.canEditTags = [] { return true; };
  d.editTags = [&](std::vector<std::string> ids) { calls.push_back("tags " + std::to_string(ids.size())); };
  PeerTabsView view(std::move(d));
  auto tool = [&](const char* name) { return view.findChild<QToolButton*>(QString::fromLatin1(name)); };

  view.buttons()[1].first->click();
  EXPECT_EQ(tabs.currentTab(), 0) << "a fixed tab index does not move";
  // The mark must stay with the tab that is really current, even though another button was the one
  // clicked.
  EXPECT_TRUE(view.buttons()[0].first->isChecked());
  // Two separate keys are tested here: "peer-tab-visible" disables these entries, and
  // "peer-card-ui-type" the entries of the layout menu.
  std::unique_ptr<QMenu> menu(view.visibilityMenu());
  for (QAction* action : menu->actions()) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  for (QAction* action : tool("peerLayout")->menu()->actions()) EXPECT_FALSE(action->isEnabled());

  // Collapsed at first; open, then close: the text and the window-wide search are cleared.
  EXPECT_FALSE(view.searchExpanded());
  ASSERT_NE(tool("peerSearchOpen"), nullptr);
  tool("peerSearchOpen")->click();
  EXPECT_TRUE(view.searchExpanded());
  EXPECT_EQ(tool("peerSearchOpen"), nullptr);
  EXPECT_EQ(view.searchField()->text().toStdString(), "kept");
  tool("peerSearchClose")->click();
  EXPECT_FALSE(view.searchExpanded());
  EXPECT_EQ(search.get(), "");
  EXPECT_TRUE(view.searchField()->text().isEmpty());

  // The tag switch only on the address book, checked while the panel shows.
  EXPECT_EQ(tool("peerToggleTags"), nullptr);
  // Must come before the selection below: with "peer-tab-index" still fixed the view would stay on
  // tab 0 and the tag switch would never appear.
  fixed.clear();
  view.handleTabSelection(3);
  ASSERT_NE(tool("peerToggleTags"), nullptr);
  EXPECT_TRUE(tool("peerToggleTags")->isChecked());
  tool("peerToggleTags")->click();
  EXPECT_TRUE(hidden.get());
  EXPECT_FALSE(tool("peerToggleTags")->isChecked());

  // The first tab dropped after the third: the order the model stores.
  view.resize(800, 300);
  view.show();
  QCoreApplication::processEvents();
  const QToolButton* third = view.buttons()[2].first;
  // The last pixel column still inside the third button, so the drop falls on its far half and
  // counts as after it: place 3, not 2.
  const int x = third->mapTo(&view, QPoint(third->width() - 1, 0)).x();
  EXPECT_EQ(view.dropPosition(x), 3);
  // The place is counted before the dragged tab is taken out. Moving place 0 to 3 in 0, 1, 2, 3, 4
  // puts tab 0 behind tab 2, which gives 1, 2, 0, 3, 4.
  view.dropTab(0, view.dropPosition(x));
  EXPECT_EQ(options["peer-tab-order"], "[1,2,0,3,4]");

  std::vector<common::rvks::Peer> shown(2);
  shown[0].id = "1";
  shown[1].id = "2";
  tabs.setCurrentTabCachedPeers(shown);
  scheduler.run_pending();
  tool("peerSelect")->click();
  tool("selectAll")->click();
  ASSERT_NE(tool("selectionEditTags"), nullptr);
  // Editing tags leaves the selection mode on, which the next click depends on: it acts on the
  // same two peers.
  tool("selectionEditTags")->click();
  ASSERT_NE(tool("selectionAddToBook"), nullptr);
  tool("selectionAddToBook")->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"toggle", "tags 2", "add 2"}));
  EXPECT_FALSE(tabs.multiSelectionMode()) << "adding to a book ends the mode at once";
  can_add = false;
  tabs.setMultiSelectionMode(true);
  // Peers have to be selected again, or the tool could be missing merely because nothing is
  // selected, and the check would pass without testing can_add.
  tabs.selectAll();
  EXPECT_EQ(tool("selectionAddToBook"), nullptr) << "no writable book left to add to";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

#include "velmora/ui/desktop/pages/peer_tab_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// The pixels of an image that are not transparent.
int inked(const QImage& image) {
  // Partly transparent edge pixels count too, since the test is only for an alpha other than zero.
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) != 0;
  }
  return count;
}

// The two account glyphs are drawn here: they show, in the colour asked for, and differ from each other.
TEST(PeerTabIcons, TheAccountGlyphsAreDrawnInTheirColour) {
  // This test does not use the fixture, so it asks for the application itself before anything is
  // drawn.
  testing_qt::qt_app();
  const QImage book = address_book_glyph(24, 0xFF112233);
  const QImage group = device_group_glyph(24, 0xFF112233);
  // Lower bounds that catch an empty or nearly empty drawing without fixing its exact shape: more
  // than 96 of the 576 pixels for the book and more than 72 for the group.
  EXPECT_GT(inked(book), 24 * 24 / 6);
  EXPECT_GT(inked(group), 24 * 24 / 8);
  EXPECT_NE(book, group);
  // A pixel inside the cover, away from the person: the colour itself.
  EXPECT_EQ(book.pixelColor(7, 21).rgb() & 0xFFFFFF, 0x112233u);
  // Both lookups must lead to the same drawings. QImage compares contents, so a different size or
  // colour would fail as well.
  EXPECT_EQ(peer_tab_icon(models::PeerTabIndex::ab, 24, 0xFF112233), book);
  EXPECT_EQ(peer_tool_icon("device_group", 24, 0xFF112233), group);
}

// Every tab button carries its icon (the standard glyphs where the system has them), the current one in the tab
// bar's selected colour; a tool without a glyph keeps its text.
TEST_F(PeerTabsViewTest, TheTabButtonsShowTheirIconsInTheTabBarsColours) {
  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> options;
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.localUiOption = [&](const std::string& key) { return options.count(key) ? options[key] : std::string(); };
  md.setLocalUiOption = [&](const std::string& key, const std::string& value) { options[key] = value; };
  md.translate = [](const std::string& key) { return key; };
  models::PeerTabModel tabs(std::move(md));
  PeerTabsView::Deps d;
  d.tabs = &tabs;
  common::TabbarTheme bar;
  // Two clearly different opaque colours, written as alpha, red, green, blue: blue for the current
  // tab and green for the others, so a swap cannot go unnoticed.
  bar.selectedTabIconColor = 0xFF0000FF;
  bar.unSelectedTabIconColor = 0xFF00FF00;
  d.theme.tabbarExtension = bar;
  PeerTabsView view(std::move(d));
  // Depends on the machine running the test, so both outcomes are accepted for the font's glyphs.
  // The address-book and group icons are drawn in code and are required either way.
  const bool glyphs = widgets::standard_glyphs_available();
  ASSERT_EQ(view.buttons().size(), 5u);
  for (const auto& [button, tab] : view.buttons()) {
    const bool drawn_here = tab == static_cast<int>(models::PeerTabIndex::ab) ||
                            tab == static_cast<int>(models::PeerTabIndex::group);
    if (!drawn_here && !glyphs) {
      EXPECT_TRUE(button->icon().isNull()) << "no glyph font: tab " << tab << " keeps its text";
      continue;
    }
    ASSERT_FALSE(button->icon().isNull()) << tab;
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
    const QImage shown = button->icon().pixmap(QSize(20, 20)).toImage();
    const QImage expected = peer_tab_icon(static_cast<models::PeerTabIndex>(tab), 20,
                                          button->isChecked() ? 0xFF0000FF : 0xFF00FF00);
    // Both sides are brought to one format first, because QImage treats images of different
    // formats as unequal even when they look the same.
    EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32)) << tab;
  }
  // Qt writes an eight-digit colour with the alpha first, so #ff0000ff is the opaque blue set
  // above and not a red.
  EXPECT_NE(view.buttons()[0].first->styleSheet().indexOf(QStringLiteral("border-bottom: 2px solid #ff0000ff")), -1)
      << "the current tab's line";
}

// refreshTurns() counts turns that have started and refreshAngle() adds up over all of them, so
// the tool is at rest when the angle equals the turns times 360: 1080 after three.
TEST_F(PeerTabsViewTest, TheRefreshToolSpinsWhileItsTabLoadsAndStopsAtAWholeTurn) {
  using namespace std::chrono_literals;
  runtime::ManualScheduler scheduler;
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.translate = [](const std::string& key) { return key; };
  models::PeerTabModel tabs(std::move(md));
  runtime::Observable<bool> book_loading{false}, group_loading{false};
  std::vector<std::pair<int, bool>> loads;
  PeerTabsView::Deps d;
  d.tabs = &tabs;
  d.abLoading = &book_loading;
  d.groupLoading = &group_loading;
  d.load = [&](int tab, bool hint) { loads.emplace_back(tab, hint); };
  PeerTabsView view(std::move(d));
  auto refresh = [&] { return view.findChild<QToolButton*>(QStringLiteral("peerRefresh")); };

  view.handleTabSelection(3);
  ASSERT_NE(refresh(), nullptr);
  ASSERT_TRUE(refresh()->isVisibleTo(&view));
  EXPECT_EQ(view.refreshTurns(), 0) << "still while nothing loads";

  book_loading.set(true);
  EXPECT_EQ(view.refreshTurns(), 1) << "the load's start turns it";
  ASSERT_TRUE(testing_qt::spin_until([&] { return view.refreshTurns() >= 3; }, 30s)) << "it keeps turning";
  // A rebuild while loading (the list arrives) neither restarts nor adds a turn.
  QToolButton* before = refresh();
  // The Qt event loop is not run between this reading and the comparison, so the animation cannot
  // start a turn of its own and the counts must match exactly.
  const int turns = view.refreshTurns();
  std::vector<common::rvks::Peer> shown(1);
  shown[0].id = "1";
  tabs.setCurrentTabCachedPeers(shown);
  scheduler.run_pending();
  EXPECT_EQ(refresh(), before);
  EXPECT_EQ(view.refreshTurns(), turns);

  book_loading.set(false);
  // Includes the turn still under way when the load ends. That turn is finished, not cut short,
  // which is why the angle has to reach this count.
  const int last = view.refreshTurns();
  ASSERT_TRUE(testing_qt::spin_until([&] { return view.refreshAngle() == last * 360.0; }, 30s))
      << "it ends on a whole turn";
  // Gives a wrongly queued turn the chance to start before the count is compared again.
  testing_qt::spin_turns(20);
  EXPECT_EQ(view.refreshTurns(), last) << "no turn once the load ended";

  // A tap turns it once and forces the tab's load.
  refresh()->click();
  EXPECT_EQ(view.refreshTurns(), last + 1);
  EXPECT_EQ(loads.back(), (std::pair<int, bool>{3, false}));
  ASSERT_TRUE(testing_qt::spin_until([&] { return view.refreshAngle() == (last + 1) * 360.0; }, 30s));

  // The accessible devices follow the group's flag, no longer the book's.
  group_loading.set(true);
  view.handleTabSelection(4);
  EXPECT_EQ(view.refreshTurns(), last + 2) << "its load was already running";
  group_loading.set(false);
  const int settled = view.refreshTurns();
  // Waits for rest first, so that a turn seen after the book's flag changes could only come from
  // that flag.
  ASSERT_TRUE(testing_qt::spin_until([&] { return view.refreshAngle() == settled * 360.0; }, 30s));
  book_loading.set(true);
  testing_qt::spin_turns(20);
  EXPECT_EQ(view.refreshTurns(), settled) << "the book's load does not turn the group's tool";

  // Elsewhere there is no refresh tool.
  view.handleTabSelection(0);
  EXPECT_FALSE(refresh()->isVisibleTo(&view));
}

// The focus events are sent straight to the field of a view that is never shown, so the test does
// not depend on the system making a window active.
TEST_F(PeerTabsViewTest, TheSearchHintShowsOnlyWhileTheFieldLacksTheFocus) {
  runtime::ManualScheduler scheduler;
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.translate = [](const std::string& key) { return key; };
  models::PeerTabModel tabs(std::move(md));
  runtime::Observable<std::string> search{std::string("abc")};
  PeerTabsView::Deps d;
  d.tabs = &tabs;
  d.searchText = &search;
  d.translate = [](const std::string& key) { return "T(" + key + ")"; };
  PeerTabsView view(std::move(d));
  view.setSearchExpanded(true);
  QLineEdit* field = view.searchField();
  EXPECT_EQ(field->placeholderText().toStdString(), "T(Search ID)");

  // The second round shows that the hint can be taken away and restored again, not just once.
  for (int round = 0; round < 2; ++round) {
    // Clears the selection before each event, so that the selected text checked afterwards must
    // come from that event and not from an earlier one.
    field->deselect();
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field, &in);
    EXPECT_TRUE(field->placeholderText().isEmpty()) << "no hint while focused";
    EXPECT_EQ(field->selectedText().toStdString(), "abc") << "gaining the focus selects the whole text";
    field->deselect();
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field, &out);
    EXPECT_EQ(field->placeholderText().toStdString(), "T(Search ID)") << "the hint is back";
    EXPECT_EQ(field->selectedText().toStdString(), "abc") << "losing the focus selects the whole text";
  }
}

// The bar is made again on every change of the model; its row keeps its height through that, so the list under it
// stays where it stood (a card moving in between would take a click aimed at it elsewhere). Only the pending layout
// requests are sent: the moment a person sees after the change, before any other queued work has run.
TEST_F(PeerTabsViewTest, TheListStaysInPlaceWhileTheBarIsMadeAgain) {
  runtime::ManualScheduler scheduler;
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.translate = [](const std::string& key) { return key; };
  models::PeerTabModel tabs(std::move(md));
  PeerTabsView::Deps d;
  d.tabs = &tabs;
  // Each tab gets real content, as the test measures the position of whatever content is current.
  std::array<QLabel*, models::kPeerTabCount> labels{};
  for (int i = 0; i < models::kPeerTabCount; ++i) {
    labels[static_cast<std::size_t>(i)] = new QLabel(QString::number(i));
    d.content[static_cast<std::size_t>(i)] = labels[static_cast<std::size_t>(i)];
  }
  PeerTabsView view(std::move(d));
  view.resize(420, 300);
  view.show();
  // Two passes, so that work queued during the first is also done before the reference position is
  // taken.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  // Measured in the view's own coordinates and asked anew each time, since the click on a tab
  // replaces the current content with another label.
  const auto content_top = [&] { return view.currentContent()->mapTo(&view, QPoint(0, 0)).y(); };
  const int settled = content_top();
  ASSERT_GT(settled, 0) << "the bar takes a row above the list";

  common::rvks::Peer peer;
  peer.id = "123";
  // The order matters: the steps run on one view, and the last one needs the mode that the third
  // switched on.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a click on a tab", [&] { view.buttons()[1].first->click(); }},
      {"the list's peers", [&] { tabs.setCurrentTabCachedPeers({peer}); }},
      {"the selection mode", [&] { tabs.setMultiSelectionMode(true); }},
      {"the end of the selection mode", [&] { tabs.setMultiSelectionMode(false); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    // The filter leaves other posted events, such as deferred deletions, in the queue. The old
    // bar's widgets may therefore still exist at this point, and the row must keep its height all
    // the same.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(content_top(), settled) << what;
    // Buttons added to a window that is already shown stay hidden until they are shown themselves.
    // In the selection mode the list is empty, so nothing is checked here for that step.
    for (const auto& [button, tab] : view.buttons()) EXPECT_TRUE(button->isVisible()) << what << ", tab " << tab;
    // Now the remaining events run as well, and the position must not shift late either.
    QCoreApplication::processEvents();
    EXPECT_EQ(content_top(), settled) << what;
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
