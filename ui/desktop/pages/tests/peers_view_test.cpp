// One peer tab's list offscreen: the empty tip, a load shown sorted and searched as rows of the item model, the
// tab model's cached list, the load's ids asked for at once and only the cards on screen afterwards, an online
// answer changing the rows' look without a new load, the 1000-card cap, and the three layouts' card sizes.

#include <gtest/gtest.h>

#include <set>

#include <QListView>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <nlohmann/json.hpp>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using runtime::Value;
using namespace std::chrono_literals;

class PeersViewTest : public testing_qt::WithQtApp, public ::testing::Test {
 protected:
  void handle(Value::Map event) {
    auto task = ffi.tryHandle(std::move(event));
    ASSERT_TRUE(task.is_ready());
  }
  void load(const nlohmann::json& peers) {
    handle({{"name", Value(std::string("load_fav_peers"))}, {"peers", Value(peers.dump())}});
  }
  std::unique_ptr<PeersView> make(models::PeerTabIndex tab = models::PeerTabIndex::fav) {
    PeersView::Deps d;
    d.source = &source;
    d.tab = tab;
    d.searchText = &search;
    d.sortType = &sort;
    d.storeSortType = [this](const std::string& type) { stored_sort.push_back(type); };
    d.tabs = &tabs;
    d.layout = PeerCardLayout::grid;
    d.queries.scheduler = &scheduler;
    d.queries.queryOnlines = [this](std::vector<std::string> ids) { asked.push_back(std::move(ids)); };
    d.queries.isUsingPublicServer = []() -> runtime::Task<bool> { co_return true; };
    d.requestLoad = [this] { ++loads_requested; };
    d.translate = [](const std::string& key) { return "tr:" + key; };
    return std::make_unique<PeersView>(std::move(d));
  }
  std::vector<std::string> rows(const PeersView& view) {
    std::vector<std::string> out;
    for (const auto& p : view.itemModel()->peers()) out.push_back(p.id);
    return out;
  }

  runtime::ManualScheduler scheduler;
  models::PlatformFFI ffi{models::PlatformFfiEnvironment{scheduler, {}, {}, {}, {}, [](const std::string&) {}}};
  models::Peers source{&ffi, {}, "load_fav_peers", "fav peer"};
  runtime::Observable<std::string> search{std::string()};
  runtime::Observable<std::string> sort{std::string("Remote ID")};
  std::vector<std::string> stored_sort;
  models::PeerTabModel tabs{models::PeerTabModel::Deps{&scheduler, {}, {}, false, false, false, false, {}, {}}};
  std::vector<std::vector<std::string>> asked;
  int loads_requested = 0;
};

TEST_F(PeersViewTest, AnEmptySourceShowsItsTipAndALoadShowsTheSortedSearchedList) {
  auto view = make();
  EXPECT_EQ(loads_requested, 1) << "the core is asked for the list when the view is made";
  EXPECT_EQ(view->shownTip(), "tr:empty_favorite_tip");
  EXPECT_EQ(PeersView::emptyTipKey("load_group_peers"), "Empty");

  view->resize(480, 300);
  view->show();
  EXPECT_EQ(loads_requested, 1) << "a first show before the first answer waits for it";
  view->hide();
  view->show();
  EXPECT_EQ(loads_requested, 2) << "and each later show asks again";
  load(nlohmann::json::array({{{"id", "300"}, {"alias", "<b>bold</b>"}, {"hostname", "h"}, {"username", "u"}},
                              {{"id", "100"}, {"hostname", "kitchen"}},
                              {{"id", "200"}, {"alias", "Alpha"}}}));
  EXPECT_EQ(view->shownTip(), "");
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"100", "300", "200"}));
  EXPECT_EQ(view->itemModel()->data(view->itemModel()->index(1)).toString().toStdString(), "<b>bold</b>")
      << "an alias is a plain text";
  EXPECT_EQ(view->itemModel()->data(view->itemModel()->index(0)).toString().toStdString(), "100")
      << "no alias: the formatted id";
  ASSERT_EQ(asked.size(), 1u) << "the load's ids at once";
  EXPECT_EQ(asked[0], (std::vector<std::string>{"100", "200", "300"}));
  scheduler.run_pending();
  EXPECT_EQ(tabs.currentTabCachedPeers().size(), 3u);

  search.set("KITCH");
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"100"}));
  search.set("");
  sort.set("Remote Host");
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"200", "300", "100"}));
  sort.set("nonsense");
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"100", "300", "200"}));
  EXPECT_EQ(stored_sort, (std::vector<std::string>{"Remote ID"}));

  // An online answer changes the rows' look, not the rows, and asks nothing at once.
  const std::size_t before = asked.size();
  handle({{"name", Value(std::string("callback_query_onlines"))}, {"onlines", Value(std::string("300"))},
          {"offlines", Value(std::string())}});
  EXPECT_TRUE(view->itemModel()->data(view->itemModel()->index(1), PeerListItemModel::OnlineRole).toBool());
  EXPECT_EQ(asked.size(), before);

  load(nlohmann::json::array());
  EXPECT_EQ(view->shownTip(), "tr:empty_favorite_tip");
  scheduler.run_pending();
  EXPECT_TRUE(tabs.currentTabCachedPeers().empty());
}

// A tab first shown after the answer to its first ask (a tab the user opens later) asks again: the core's list may
// have changed since.
TEST_F(PeersViewTest, AFirstShowAfterTheFirstAnswerAsksAgain) {
  auto view = make();
  load(nlohmann::json::array({{{"id", "100"}}}));
  view->resize(480, 300);
  view->show();
  EXPECT_EQ(loads_requested, 2);
}

TEST_F(PeersViewTest, OnlyTheCardsOnScreenAreAskedForAfterTheLoadAndAtMost1000AreShown) {
  auto view = make();
  view->resize(480, 300);  // two grid columns, two rows of cards on screen
  view->show();
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1500; ++i) many.push_back({{"id", std::to_string(100000 + i)}});
  load(many);
  ASSERT_EQ(view->itemModel()->rowCount(), 1000);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].size(), 1000u) << "a load asks for every shown id";
  const auto on_screen = view->queries().visibleIds();
  EXPECT_GT(on_screen.size(), 0u);
  EXPECT_LE(on_screen.size(), 8u) << "only the cards on screen stay visible";
  EXPECT_TRUE(on_screen.count("100000"));
  scheduler.advance(1500ms);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1], std::vector<std::string>(on_screen.begin(), on_screen.end()));

  view->listView()->verticalScrollBar()->setValue(view->listView()->verticalScrollBar()->maximum());
  EXPECT_FALSE(view->queries().visibleIds().count("100000")) << "scrolled away";
  EXPECT_TRUE(view->queries().visibleIds().count("100999"));

  // Without the window's focus no periodic query goes out (the scroll's own query has gone by then).
  scheduler.advance(2s);
  QEvent focus_change(QEvent::ActivationChange);
  QCoreApplication::sendEvent(view.get(), &focus_change);
  ASSERT_FALSE(view->isActiveWindow());
  const std::size_t asked_before = asked.size();
  scheduler.advance(60s);
  EXPECT_EQ(asked.size(), asked_before);

  EXPECT_EQ(peer_card_size(PeerCardLayout::grid), QSize(220, 140));
  EXPECT_EQ(peer_card_size(PeerCardLayout::tile), QSize(220, 42));
  EXPECT_EQ(peer_card_size(PeerCardLayout::list).height(), 45);
  view->setCardLayout(PeerCardLayout::list);
  EXPECT_EQ(view->listView()->viewMode(), QListView::ListMode);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// A card's gestures in each layout: a double click connects outside multi-selection mode, a press and release of
// either button on the more button opens the menu at the press, a right click elsewhere does nothing, and in
// multi-selection mode a click selects and a double click does not connect.
class PeerCardGesturesTest : public PeersViewTest {
 protected:
  std::unique_ptr<PeersView> make_card_view(PeerCardLayout layout, models::PeerTabIndex tab) {
    PeersView::Deps d;
    d.source = &source;
    d.tab = tab;
    d.tabs = &tabs;
    d.layout = layout;
    d.queries.scheduler = &scheduler;
    d.queries.queryOnlines = [](std::vector<std::string>) {};
    d.queries.isUsingPublicServer = []() -> runtime::Task<bool> { co_return true; };
    d.translate = [](const std::string& key) { return key; };
    d.connect = [this](const common::rvks::Peer& peer) { connected.push_back(peer.id); };
    d.openMenu = [this](const common::rvks::Peer& peer, QPoint at) { menus.emplace_back(peer.id, at); };
    d.tagColor = [](const std::string&) { return std::int64_t{0xFF112233}; };
    return std::make_unique<PeersView>(std::move(d));
  }
  std::vector<std::string> connected;
  std::vector<std::pair<std::string, QPoint>> menus;
};

TEST_F(PeerCardGesturesTest, DoubleClickConnectsMoreButtonOpensTheMenuAndSelectionModeSelects) {
  for (PeerCardLayout layout : {PeerCardLayout::grid, PeerCardLayout::tile, PeerCardLayout::list}) {
    SCOPED_TRACE(static_cast<int>(layout));
    connected.clear();
    menus.clear();
    tabs.setMultiSelectionMode(false);
    auto view = make_card_view(layout, models::PeerTabIndex::fav);
    view->resize(600, 400);
    view->show();
    load(nlohmann::json::array({{{"id", "100"}}, {{"id", "200"}}}));
    QWidget* viewport = view->listView()->viewport();
    const QModelIndex first = view->itemModel()->index(0);
    QRect card = view->listView()->visualRect(first);
    if (layout != PeerCardLayout::list) card.setSize(peer_card_size(layout));
    const QPoint body = card.topLeft() + QPoint(10, 10);
    const QPoint more = PeerCardDelegate::controlRect(layout, card).center();

    QTest::mouseDClick(viewport, Qt::LeftButton, {}, body);
    EXPECT_EQ(connected, std::vector<std::string>{"100"});
    QTest::mouseClick(viewport, Qt::RightButton, {}, body);
    EXPECT_TRUE(menus.empty()) << "no secondary-button action on the card itself";

    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
      menus.clear();
      QTest::mousePress(viewport, button, {}, more);
      QTest::mouseRelease(viewport, button, {}, more);
      ASSERT_EQ(menus.size(), 1u);
      EXPECT_EQ(menus[0].first, "100");
      EXPECT_EQ(menus[0].second, viewport->mapToGlobal(more)) << "at the point pressed";
    }
    menus.clear();
    QTest::mousePress(viewport, Qt::LeftButton, {}, more);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, body);
    EXPECT_TRUE(menus.empty()) << "released off the button";
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, more);
    EXPECT_EQ(connected.size(), 1u) << "a double click on the more button does not connect";

    tabs.setMultiSelectionMode(true);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, body);
    EXPECT_TRUE(tabs.isPeerSelected("100"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, more);
    EXPECT_FALSE(tabs.isPeerSelected("100")) << "the checkbox has no handler of its own: the card toggles";
    EXPECT_TRUE(menus.empty()) << "no more button in multi-selection mode";
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, body);
    EXPECT_EQ(connected.size(), 1u) << "no connect in multi-selection mode";
  }
  tabs.setMultiSelectionMode(false);
}

TEST_F(PeerCardGesturesTest, CardTextsRolesPerList) {
  nlohmann::json tags = nlohmann::json::array();
  for (int i = 0; i < 30; ++i) tags.push_back("t" + std::to_string(i));
  tags[0] = "<b>x</b>";
  for (models::PeerTabIndex tab : {models::PeerTabIndex::fav, models::PeerTabIndex::ab}) {
    auto view = make_card_view(PeerCardLayout::tile, tab);
    load(nlohmann::json::array(
        {{{"id", "100"}, {"username", "alice"}, {"hostname", ""}, {"note", "n1"}, {"tags", tags}}}));
    const QModelIndex row = view->itemModel()->index(0);
    EXPECT_EQ(row.data(PeerListItemModel::UserLineRole).toString().toStdString(), "alice");
    EXPECT_EQ(row.data(PeerListItemModel::TagsRole).toStringList().size(), 25);
    const QString tip = row.data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Tags: &lt;b&gt;x&lt;/b&gt;, t1"))) << tip.toStdString();
    EXPECT_TRUE(tip.endsWith(QStringLiteral(", t29")));
    EXPECT_EQ(row.data(PeerListItemModel::NoteRole).toString().toStdString(),
              tab == models::PeerTabIndex::ab ? "n1" : "")
        << "the note on the address-book and group lists only";
    // Painted once in each selection state (a fault in the drawing code shows here, not only on screen).
    view->resize(300, 200);
    view->show();
    QImage image(300, 200, QImage::Format_ARGB32);
    view->listView()->viewport()->render(&image);
    tabs.setMultiSelectionMode(true);
    view->listView()->viewport()->render(&image);
    tabs.setMultiSelectionMode(false);
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The key mark: only on the address-book tab, while the current book is shared, on a peer with a password.
TEST_F(PeerCardGesturesTest, TheKeyMarksAPasswordOfASharedBookOnTheBookTabOnly) {
  bool shared = true;
  auto view = make_card_view(PeerCardLayout::grid, models::PeerTabIndex::ab);
  auto* delegate = dynamic_cast<PeerCardDelegate*>(view->listView()->itemDelegate());
  ASSERT_NE(delegate, nullptr);
  delegate->setSharedBook([&shared] { return shared; });
  load(nlohmann::json::array({{{"id", "100"}, {"password", "pw"}}, {{"id", "200"}}}));
  const QModelIndex with = view->itemModel()->index(0), without = view->itemModel()->index(1);
  struct Case {
    int tab;
    bool shared;
    bool expected;
  };
  const int ab = static_cast<int>(models::PeerTabIndex::ab);
  for (const Case& c : {Case{ab, true, true}, Case{ab, false, false}, Case{0, true, false}}) {
    tabs.setCurrentTab(c.tab);
    shared = c.shared;
    EXPECT_EQ(delegate->showsPasswordMark(with), c.expected) << c.tab << " " << c.shared;
    EXPECT_FALSE(delegate->showsPasswordMark(without)) << "no password, no mark";
  }
}

// The grid card's field shows the platform picture: the middle of the picture is not the field's colour.
TEST_F(PeerCardGesturesTest, AGridCardShowsThePlatformPicture) {
  auto view = make_card_view(PeerCardLayout::grid, models::PeerTabIndex::fav);
  load(nlohmann::json::array({{{"id", "100"}, {"platform", "Linux"}}, {{"id", "200"}, {"platform", ""}}}));
  view->resize(520, 200);
  view->show();
  QImage image(view->listView()->viewport()->size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  view->listView()->viewport()->render(&image);
  const QRect first = view->listView()->visualRect(view->itemModel()->index(0));
  const QRect second = view->listView()->visualRect(view->itemModel()->index(1));
  // The picture (60 wide) sits in the middle of the field, 10 from its top; the field's edge keeps its colour.
  auto distinct_in_picture = [&](const QRect& card) {
    std::set<QRgb> seen;
    for (int y = card.top() + 12; y < card.top() + 68; y += 4) {
      for (int x = card.center().x() - 28; x < card.center().x() + 28; x += 4) seen.insert(image.pixel(x, y));
    }
    return seen.size();
  };
  EXPECT_GT(distinct_in_picture(first), 1u) << "Linux has a picture";
  EXPECT_EQ(distinct_in_picture(second), 1u) << "an empty platform has none";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>

#include "velmora/ui/desktop/pages/peer_menu_entry.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// A card menu's removal entry: red text (plain, an "&" kept), its glyph at the right end; a click closes the menu
// and runs the action once; the action's text is the menu text of the label.
TEST(PeerMenuEntry, ARedEntryWithItsGlyphRunsOnceOnAClickAndClosesTheMenu) {
  testing_qt::qt_app();
  QMenu menu;
  menu.addAction(QStringLiteral("Connect"));
  QWidgetAction* remove = add_peer_menu_entry(&menu, QStringLiteral("Delete A&B"), {"delete_forever", kPeerMenuRed});
  int runs = 0;
  QObject::connect(remove, &QAction::triggered, [&] { ++runs; });
  EXPECT_EQ(remove->text(), QStringLiteral("Delete A&&B"));
  menu.popup(QPoint(10, 10));
  ASSERT_TRUE(testing_qt::spin_until([&] { return menu.isVisible(); }));
  QWidget* row = remove->defaultWidget();
  ASSERT_NE(row, nullptr);
  auto* text = row->findChild<QLabel*>(QStringLiteral("peerMenuEntryText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), QStringLiteral("Delete A&B"));
  EXPECT_EQ(text->palette().color(QPalette::WindowText).rgba(), kPeerMenuRed);
  auto* glyph = row->findChild<QLabel*>(QStringLiteral("peerMenuEntryGlyph"));
  ASSERT_NE(glyph, nullptr);
  EXPECT_GT(glyph->geometry().left(), text->geometry().left()) << "the glyph at the right end";
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(testing_qt::spin_until([&] { return !menu.isVisible(); }));
  // From the keyboard: down to the entry, then Return.
  menu.popup(QPoint(10, 10));
  ASSERT_TRUE(testing_qt::spin_until([&] { return menu.isVisible(); }));
  QTest::keyClick(&menu, Qt::Key_Down);
  QTest::keyClick(&menu, Qt::Key_Down);
  EXPECT_EQ(menu.activeAction(), remove);
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &menu, Qt::Key_Return);
  EXPECT_EQ(runs, 2) << "Return on the entry runs it";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
