// The product home against the stand-in core's records, offscreen on the manual scheduler: the 2-second refresh
// fills the cards and keeps its failure line, connect trims its target, runs the pre-check and pairing or brings
// the open window forward, and the incoming pair poll opens the approval once per request id and only when the
// checklist is ready.

#include <gtest/gtest.h>

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_controls.hpp"
#include "velmora/ui/desktop/pages/velmora_discovery.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/pages/velmora_motion.hpp"
#include "velmora/ui/desktop/pages/velmora_remote.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/pages/velmora_shaded_dialog.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using nlohmann::json;

// The fixture keeps everything the home's callbacks touch, so a test steers the home by changing
// members (`windows`, `ready`) and checks it by reading others (`shown`, `opened`, `copied`,
// `raised`). The callbacks capture `this`, so the home must not outlive the fixture.
class VelmoraHomeTest : public common::testing::CoreDialogFixture {
 protected:
  // The application comes before the base fixture because Qt allows no widget to be built without
  // a QApplication; tests in this class that build widgets rely on this order.
  void SetUp() override {
    velmora::testing_qt::qt_app();
    CoreDialogFixture::SetUp();
  }
  void TearDown() override {
    // The home goes first: its dependencies hold raw pointers to the scheduler, environment and
    // dialog manager and a lambda that reads `impl`, and the base's TearDown may take these down.
    home.reset();
    CoreDialogFixture::TearDown();
  }
  void command(const json& c) { ASSERT_TRUE(backdoor->parlane_test_product(c.dump().c_str())) << c; }

  // The home alone, or inside `window` (shown there); `reduceMotion` as the platform would say.
  void open_home(QWidget* host = nullptr, bool reduceMotion = false) {
    // Builds the home on the manual scheduler and settles, so the first load is over on return and
    // a test can read `state()` without a tick. Without a host the home is sized but not shown, so
    // such tests must not ask for plain visibility. With a host the home becomes its child, which
    // matters for the order in which the two are destroyed.
    VelmoraHomeViewDeps deps;
    deps.reduceMotion = reduceMotion;
    deps.state.core = [this] { return impl.get(); };
    deps.state.scheduler = &scheduler;
    deps.state.env = &env;
    deps.state.dialogs = &manager;
    // Answers with what `windows` holds when it runs, so a test can open or close a tab between
    // two steps by assigning the map. The closure holds `this`, not the coroutine frame, so the
    // stored callback has to live as long as a call to it.
    deps.state.connectionStates = [this]() -> runtime::Task<std::map<std::string, std::string>> { co_return windows; };
    // Records the peer and reports success, so the home takes the window as brought forward and
    // starts no session.
    deps.state.showConnection = [this](std::string peer) -> runtime::Task<bool> {
      shown.push_back(peer);
      co_return true;
    };
    // The shared connect: its pre-check with pairing, then the session window (recorded here).
    deps.state.connect = [this](std::string target) -> runtime::Task<void> {
      // `target` is a by-value parameter, so it lives in the coroutine frame while the pairing
      // dialogs are open and the coroutine is suspended; a reference could dangle there. When the
      // preparation answers false nothing is recorded, so `opened` lists just the targets that got
      // through.
      auto prepared = common::prepareVelmoraConnection(env, manager, target);
      if (co_await std::move(prepared)) opened.push_back(target);
    };
    deps.state.ready = [this] { return ready; };
    deps.state.windowOnTop = [this] { ++raised; };
    deps.theme = common::MyTheme::lightTheme();
    // Both page factories are read here, while the home is being built, so a test must assign them
    // before open_home(). `windows` and `ready` are different: they are read through lambdas and
    // may change while the home stands.
    deps.preparationPage = preparation_page;
    deps.accountsPanel = accounts_panel;
    deps.copy = [this](const std::string& text) { copied.push_back(text); };
    home = std::make_unique<VelmoraHome>(std::move(deps), host);
    home->resize(1100, 800);
    if (host != nullptr) {
      host->resize(1100, 800);
      host->show();
      home->show();
    }
    settle();
  }
  // Lets one refresh period pass on the manual clock, with no real waiting, and settles so that
  // checks after it see the refresh's results and not just its start. The poll for incoming
  // requests is driven with it too.
  void tick() {
    scheduler.advance(std::chrono::seconds(2));
    settle();
  }
  // Titles of the terminal rows in the home, shown or not. The deferred deletions are flushed
  // first because a replaced row stays a child until its DeferredDelete event is delivered and
  // would be counted twice. Favourite rows carry the same object name, so with favourites set one
  // device can appear more than once.
  std::vector<std::string> row_titles() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // rows made again are gone
    std::vector<std::string> out;
    for (QWidget* row : home->findChildren<QWidget*>(QStringLiteral("velmora-terminal-row"))) {
      if (!row->isHidden() || row->parentWidget() != nullptr) out.push_back(row->accessibleName().toStdString());
    }
    return out;
  }
  // Whether the topmost dialog shows exactly this text; part of a longer text does not count. With
  // no dialog open the answer is false, and that is tested first so that top() is not asked for a
  // dialog that is not there.
  bool shows(const std::string& wanted) {
    if (manager.top() == nullptr) return false;
    for (const std::string& t : common::shown_texts(top())) {
      if (t == wanted) return true;
    }
    return false;
  }
  // Finds the first button with exactly this label, or null. Labels change with the state ("连接"
  // becomes "连接中", the recent heading carries its count), so a test looks the button up again
  // after each change and has to use the label of that moment.
  QPushButton* button(const QString& text) {
    for (QPushButton* b : home->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }

  std::unique_ptr<VelmoraHome> home;
  // Empty unless a test sets them before open_home(); the home then gets empty factories.
  std::function<QWidget*()> preparation_page, accounts_panel;
  // Peer to session state, such as "open" or "connecting", as the home's question about open tabs
  // is answered.
  std::map<std::string, std::string> windows;
  // In the order of the calls: peers whose window was brought forward, targets whose session was
  // opened, texts copied. Tests compare whole vectors, so an extra call fails them as well as one
  // that did not come.
  std::vector<std::string> shown, opened, copied;
  // The checklist's answer; true by default so that incoming requests may open at once unless a
  // test holds them back.
  bool ready = true;
  int raised = 0;
};

// Follows the failure line through three loads: a good one leaves it empty, a bad one sets it, and
// the next good one does not clear it. The record count is checked after the bad load to show that
// an unreadable list does not empty the card.
TEST_F(VelmoraHomeTest, RefreshFillsTheCardsAndKeepsItsFailureLine) {
  command({{"recent", json::array({{{"address", "10.0.0.3"}, {"name", "Studio"}, {"online", true}},
                                   {{"address", "127.0.0.1:21118"}, {"incoming", true}, {"hostname", "Back"}}})}});
  open_home();
  VelmoraHomeState& s = home->state();
  ASSERT_EQ(s.recent.size(), 2u);
  EXPECT_TRUE(s.message.empty());
  auto titles = row_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Studio"), titles.end());
  // A list that is no JSON array: the failure line, which a later good refresh leaves standing.
  backdoor->parlane_test_set_common("velmora-recent-devices", "{}");
  tick();
  EXPECT_EQ(s.message, "部分设备状态暂时无法读取，请检查后台服务。");
  EXPECT_EQ(s.recent.size(), 2u) << "the list keeps its previous records";
  backdoor->parlane_test_set_common("velmora-recent-devices", nullptr);
  tick();
  EXPECT_EQ(s.message, "部分设备状态暂时无法读取，请检查后台服务。");
}

TEST_F(VelmoraHomeTest, AnOpenTabsStateShowsOnTheRecordReachedByItsPeerKey) {
  command({{"recent", json::array({{{"id", "lan-1"}, {"address", "10.0.0.4"}}, {{"address", "10.0.0.5"}}})}});
  command({{"peer_keys", {{"10.0.0.4", "K"}, {"tab-a", "K"}, {"10.0.0.5", "J"}, {"tab-b", "J"}, {"tab-c", "J"}}}});
  windows = {{"tab-a", "open"}, {"tab-b", "connecting"}, {"tab-c", "open"}};
  open_home();
  const auto& states = home->state().connectionStates;
  ASSERT_EQ(states.count("10.0.0.4"), 1u);
  EXPECT_EQ(states.at("10.0.0.4"), "open");
  EXPECT_EQ(states.count("10.0.0.5"), 0u) << "two open keys match: none is chosen";
}

TEST_F(VelmoraHomeTest, ConnectTrimsPairsFirstAndBringsAnOpenWindowForward) {
  // Makes the pre-check stop at the pairing dialog; without it the target would pass straight on
  // to the session, as in the cross-network test below.
  command({{"require_pairing", true}});
  open_home();
  QLineEdit* address = nullptr;
  for (QLineEdit* field : home->findChildren<QLineEdit*>()) {
    if (field->accessibleName() == QStringLiteral("IP 地址")) address = field;
  }
  ASSERT_NE(address, nullptr);
  address->setText(QStringLiteral("  127.0.0.1 "));
  button(QStringLiteral("连接"))->click();
  settle();
  // The connect stays in progress for as long as the dialog is open, and the relabelled, disabled
  // button keeps a second press from starting another one meanwhile.
  EXPECT_TRUE(home->state().connecting);
  ASSERT_NE(button(QStringLiteral("连接中")), nullptr);
  EXPECT_FALSE(button(QStringLiteral("连接中"))->isEnabled());
  EXPECT_TRUE(shows("首次连接 · 确认电脑"));
  press("请求配对");
  // The code comes from the core, so it is read from the core's pairing record and then looked for
  // in the dialog. If the record had no code, turning JSON null into a string would throw and fail
  // the test here, rather than compare an empty text.
  const std::string code = json::parse(impl->mainGetCommonSync("velmora-pairing-state").value_or("{}"))["code"];
  EXPECT_TRUE(shows(code));
  command({{"pairing_stage", {{"stage", "approved"}}}});
  // Half a second on the manual clock is enough for the open dialog to pick up the approval and
  // offer the confirmation box.
  scheduler.advance(std::chrono::milliseconds(500));
  settle();
  auto boxes = common::testing::find_all<common::CheckboxNode>(top());
  ASSERT_EQ(boxes.size(), 1u);
  // The callback is copied out before it is called: ticking the box can rebuild the dialog and
  // destroy the node that owns the callback while it is still running.
  auto tick_box = boxes[0]->on_changed;
  tick_box(true);
  settle();
  press("继续登录");
  // The recorded target has lost the blanks typed around it, and it is there only after the
  // confirmation, so pairing came before the session.
  EXPECT_EQ(opened, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(home->state().connecting);

  // The same device again while its window is open: forward, no second session.
  windows = {{"127.0.0.1", "open"}};
  // No tick lies between the change of `windows` and this press, so the connect has to ask for the
  // open windows itself and cannot lean on what the last refresh saw. The field still holds the
  // blanks, so the trimmed target is what is matched.
  button(QStringLiteral("连接"))->click();
  settle();
  EXPECT_EQ(shown, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(opened.size(), 1u);
  // Blanks only: nothing.
  address->setText(QStringLiteral("   "));
  button(QStringLiteral("连接"))->click();
  settle();
  EXPECT_EQ(shown.size(), 1u);
}

// One request is followed through its life: held back, shown, answered, gone, and back under the
// same id. The poll found it while the checklist was not ready and must not have counted it as
// shown then, or the second tick would open nothing.
TEST_F(VelmoraHomeTest, TheIncomingRequestOpensOncePerIdAndOnlyWhenReady) {
  ready = false;
  command({{"incoming", {{"id", "in-1"}, {"address", "10.0.0.7"}, {"code", "111 222"}, {"seconds", 90}}}});
  open_home();
  tick();
  EXPECT_EQ(manager.top(), nullptr) << "the checklist is not ready";
  ready = true;
  tick();
  ASSERT_TRUE(shows("有电脑请求首次配对"));
  auto boxes = common::testing::find_all<common::CheckboxNode>(top());
  ASSERT_EQ(boxes.size(), 1u);
  auto tick_box = boxes[0]->on_changed;
  tick_box(true);
  settle();
  press("允许配对");
  EXPECT_EQ(manager.top(), nullptr);
  // The id is kept after the answer because the core can go on reporting the request for a while.
  // It is dropped at the first poll that finds none, and that is what lets the same id open again
  // below.
  EXPECT_EQ(home->state().approvalId, "in-1") << "the answered id is not shown again while the core reports it";
  tick();
  EXPECT_EQ(home->state().approvalId, "") << "the core reports no request any more";
  // A new request with the id of the one answered, after the core reported none: it opens again.
  command({{"incoming", {{"id", "in-1"}, {"address", "10.0.0.7"}, {"kind", "controller-reapproval"}, {"seconds", 90}}}});
  tick();
  EXPECT_TRUE(shows("允许这台电脑重新接入？"));
  // `raised` is a total, so 1 also shows that the first-time pairing above did not bring the
  // window forward.
  EXPECT_EQ(raised, 1) << "a re-approval brings the window forward";
}

// Runs the favourites and the forgetting through the state object without touching the widgets,
// and checks both the order the home shows and what the core stored or was sent. Each returned
// task is kept in a local so that it is still there while settle() runs it.
TEST_F(VelmoraHomeTest, FavouritesToggleReorderAndForgetWorkOnTheCoresRecords) {
  command({{"recent", json::array({{{"address", "10.0.0.1"}, {"name", "A"}},
                                   {{"address", "10.0.0.2"}, {"name", "B"}},
                                   {{"address", "10.0.0.3"}, {"name", "C"}, {"incoming", true},
                                    {"incoming_address", "10.0.0.3:7"}, {"controller_key", "ck"}}})}});
  open_home();
  VelmoraHomeState& s = home->state();
  auto keys = [&s] {
    std::vector<std::string> out;
    for (const auto& r : s.favoriteRecords()) out.push_back(common::velmoraRecordKey(r));
    return out;
  };
  // Loops over a copy: toggling and settling may replace `s.recent`, and iterators into the live
  // list would then be invalid.
  for (const auto& record : std::vector<common::VelmoraDevice>(s.recent)) {
    auto toggled = s.toggleFavorite(record);
    settle();
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // The first of three dragged to index 2 lands in the middle; the stored order says so after the next tick.
  auto moved = s.reorderFavorites(0, 2);
  settle();
  EXPECT_EQ(keys(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3"}));
  tick();
  EXPECT_EQ(impl->mainGetLocalOption("velmora-favorite-order").value_or(""), R"(["10.0.0.2","10.0.0.1","10.0.0.3"])");
  EXPECT_EQ(keys(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3"}));
  // Unfavouring drops a key; forgetting the controller record sends its incoming address and key.
  auto unfavoured = s.toggleFavorite(s.recent[1]);
  settle();
  EXPECT_EQ(keys(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  // Clears the earlier calls, so that a matching call found below can come only from this forget.
  backdoor->parlane_test_clear_call_log();
  auto forgotten = s.forget(s.recent[2]);
  settle();
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.recent.size(), 2u);
  // The loop checks the payload of matching calls and would pass in silence if there were none;
  // the flag makes the absence of the call a failure.
  bool sent = false;
  for (const json& call : backdoor->calls_of("main_set_common")) {
    if (call["args"]["key"] == "velmora-forget-controller") {
      sent = true;
      EXPECT_EQ(json::parse(call["args"]["value"].get<std::string>()), json::parse(R"({"address":"10.0.0.3:7","key":"ck"})"));
    }
  }
  EXPECT_TRUE(sent);
  auto again = s.forget(common::VelmoraDevice::from_json(R"({"address":"10.9.9.9"})").value());
  settle();
  EXPECT_EQ(s.message, "没有找到这台设备的记录") << "the core's answer, unchanged";
}

// Covers a refused discovery, one that hangs, and one that succeeds. The flag, the notifier and
// the message line are checked at each stage because the widgets follow the notifier while other
// code reads the flag.
TEST_F(VelmoraHomeTest, DiscoveryRefreshesTheLanListOneAtATimeAndSaysWhenItFailed) {
  open_home();
  VelmoraHomeState& s = home->state();
  // The stand-in searches no network: the failure line, and the address entry stays the way to connect.
  auto refused = s.discover();
  settle();
  EXPECT_EQ(s.message, "发现设备失败，仍可输入 IP 连接。");
  EXPECT_FALSE(s.discovering);

  // A discovery the core answers later: one at a time, and its refresh publishes the devices.
  backdoor->script("main_discover", json{{"never", true}, {"times", 1}});
  command({{"devices", json::array({{{"id", "lan-1"}, {"address", "10.0.0.8"}, {"name", "Lab"}}})}});
  std::vector<std::size_t> seen;
  // `seen` is declared before the listener that refers to it, so at the end of the body the
  // listener's handle goes first; the home itself lives on until TearDown.
  auto listening = s.devices.listen([&seen](const std::vector<common::VelmoraDevice>& d) { seen.push_back(d.size()); });
  auto pending = s.discover();
  settle();
  EXPECT_TRUE(s.discovering);
  EXPECT_TRUE(s.discoveringNotifier.get());
  EXPECT_TRUE(s.message.empty()) << "a discovery clears the message line";
  auto second = s.discover();
  settle();
  // The log counts from the start of the test: the refused discovery is one call and the hanging
  // one the second. A third would mean that two searches ran at once.
  EXPECT_EQ(backdoor->calls_of("main_discover").size(), 2u) << "the second one started nothing";
  pending.cancel();
  backdoor->script("main_discover", json{{"result", nullptr}, {"times", 1}});
  s.discovering = false;  // the cancelled one ends without its continuation
  auto found = s.discover();
  settle();
  EXPECT_FALSE(s.discovering);
  EXPECT_FALSE(s.discoveringNotifier.get());
  EXPECT_EQ(s.devices.get().size(), 1u);
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(s.message.empty());
}

// The heading counts all twelve records while the list stops at ten. One record has both a name
// and an alias to show that the alias is the title and is searched; the query is kept while folded
// but has no say in which record stays.
TEST_F(VelmoraHomeTest, TheRecentCardShowsTenMatchesAndFoldsToTheListsFirstRecord) {
  json twelve = json::array();
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back({{"address", "10.0.1." + std::to_string(i)}, {"name", "Desk " + std::to_string(i)}});
  }
  // Index 4 is "Desk 5". When the query matches this record alone and folding then shows "Desk 1",
  // the folded row cannot have come from the search result.
  twelve[4]["alias"] = "Studio";
  command({{"recent", twelve}});
  open_home();
  EXPECT_NE(button(QStringLiteral("最近连接 · 12")), nullptr);
  EXPECT_EQ(row_titles().size(), 10u);
  QLineEdit* search = nullptr;
  for (QLineEdit* field : home->findChildren<QLineEdit*>()) {
    if (field->accessibleName() == QStringLiteral("搜索连接记录")) search = field;
  }
  ASSERT_NE(search, nullptr);
  search->setText(QStringLiteral("  STUDIO "));
  EXPECT_EQ(row_titles(), std::vector<std::string>{"Studio"}) << "trimmed, in lower case, the alias matched";
  button(QStringLiteral("最近连接 · 12"))->click();
  EXPECT_EQ(row_titles(), std::vector<std::string>{"Desk 1"}) << "folded: the list's first record, whatever the query";
  // The home stands in no shown window here, so isVisible() would be false whatever the fold does.
  // isVisibleTo() asks whether the field would show if the home did.
  EXPECT_FALSE(search->isVisibleTo(home.get()));
  button(QStringLiteral("最近连接 · 12"))->click();
  search->setText(QStringLiteral("nothing like it"));
  EXPECT_TRUE(row_titles().empty());
  bool said = false;
  for (QLabel* label : home->findChildren<QLabel*>()) said = said || label->text() == QStringLiteral("未找到匹配的连接记录");
  EXPECT_TRUE(said);
}

// Drags with real mouse events, from the press on the title to the order in the core's options. It
// needs positions, so the home is shown and its list laid out before any geometry is read.
TEST_F(VelmoraHomeTest, DraggingAFavouriteRowStoresTheNewOrder) {
  command({{"recent", json::array({{{"address", "10.0.0.1"}, {"name", "A"}},
                                   {{"address", "10.0.0.2"}, {"name", "B"}},
                                   {{"address", "10.0.0.3"}, {"name", "C"}}})}});
  // The favourites are stored in the core before the home is opened, so its first load already
  // brings the three rows.
  auto favs = impl->mainStoreFav({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  ASSERT_TRUE(await(favs));
  open_home();
  home->show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* list = home->findChild<QWidget*>(QStringLiteral("velmora-favorite-list"));
  ASSERT_NE(list, nullptr);
  // Forces the pending layout now; without it the rows could still have their unplaced geometry,
  // and both the sorting and the drop point are computed from it.
  list->layout()->activate();
  std::vector<QWidget*> rows;
  for (QWidget* row : list->findChildren<QWidget*>(QStringLiteral("velmora-terminal-row"), Qt::FindDirectChildrenOnly)) {
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 3u);
  // findChildren gives the rows in child order, which need not be the order on screen, so they are
  // sorted by their top edge before "first" and "second" mean anything.
  std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  // The first row, taken by its title, dropped between the second and the third: it lands in the middle.
  auto* title = rows[0]->findChild<QPushButton*>();
  ASSERT_NE(title, nullptr);
  const QPoint start = title->rect().center();
  // Halfway between the centres of the second and third rows, past the one and short of the other,
  // so the place meant is the gap between them.
  const int drop_y = (rows[1]->geometry().center().y() + rows[2]->geometry().center().y()) / 2;
  // The events go to the title that was pressed, as Qt keeps sending moves to the widget holding
  // the button, so the point is turned from the list's coordinates into the title's.
  const QPoint drop = title->mapFrom(list, QPoint(rows[0]->geometry().center().x(), drop_y));
  QTest::mousePress(title, Qt::LeftButton, {}, start);
  // The drag is a short move of 10 and then the long one. The row has to be lifted before the
  // release, which is when the checks in between look at it; the release then takes away both lift
  // and shadow.
  QTest::mouseMove(title, start + QPoint(0, 10));
  QTest::mouseMove(title, drop);
  EXPECT_TRUE(velmoraRowLifted(rows[0])) << "the dragged row is lifted";
  EXPECT_NE(rows[0]->graphicsEffect(), nullptr) << "with its shadow";
  EXPECT_FALSE(velmoraRowLifted(rows[1]));
  QTest::mouseRelease(title, Qt::LeftButton, {}, drop);
  EXPECT_FALSE(velmoraRowLifted(rows[0]));
  EXPECT_EQ(rows[0]->graphicsEffect(), nullptr);
  settle();
  EXPECT_EQ(impl->mainGetLocalOption("velmora-favorite-order").value_or(""), R"(["10.0.0.2","10.0.0.1","10.0.0.3"])");
  // The drag starts on the title button, whose tap would connect; no recorded target means that
  // the release was not also taken as a click.
  EXPECT_TRUE(opened.empty()) << "a drag is no tap";
}

// Read the table as an order of lines: busy or pending beats ready, and so does an error; ready
// beats a message; enabled alone is still being confirmed; a message replaces the plain "not
// created" line. The off button is offered once the screen is enabled or running, even with an
// error, but cannot be pressed while pending or busy. An empty record, unreadable text and a
// record with all flags false give no card.
TEST(VirtualDisplayCardTest, TheFirstLineThatAppliesAndTheOffButton) {
  struct Case {
    const char* record;
    bool busy, visible;
    const char* text;
    bool offers, enabled;
  } cases[] = {
      {"", false, false, "", false, false},
      {R"({"available":false,"enabled":false,"running":false,"pending":false})", false, false, "", false, false},
      {R"({"available":true})", false, true, "未创建额外屏幕。", false, false},
      {R"({"enabled":true})", false, true, "正在确认后台显示能力…", true, true},
      {R"({"running":true,"enabled":true,"message":"m"})", false, true,
       "屏幕已就绪，可选择 1920 × 1080、2560 × 1440 等系统支持的尺寸。", true, true},
      {R"({"running":true,"error":"坏了"})", false, true, "坏了", true, true},
      {R"({"running":true,"pending":true})", false, true, "正在更新屏幕，请稍候…", true, false},
      {R"({"available":true,"enabled":true})", true, true, "正在更新屏幕，请稍候…", true, false},
      {R"({"available":true,"message":"稍后再试"})", false, true, "稍后再试", false, false},
      {"not json", false, false, "", false, false},
  };
  for (const Case& c : cases) {
    const VirtualDisplayCard card = VirtualDisplayCard::of(c.record, c.busy);
    EXPECT_EQ(card.visible, c.visible) << c.record;
    // For a hidden card the text and button columns are fillers, so they are not compared.
    if (!c.visible) continue;
    EXPECT_EQ(card.text, c.text) << c.record;
    EXPECT_EQ(card.offersOff, c.offers) << c.record;
    EXPECT_EQ(card.offEnabled, c.enabled) << c.record;
  }
}

// The record is ready in the core from the start, so the "{}" seen twice shows that nothing has
// read it yet. It arrives with the first refresh after section 1 is chosen, which means a card
// opened by hand can stay empty for up to one period.
TEST_F(VelmoraHomeTest, TheAddedScreenIsReadOnlyInSectionOneAndTheCoresAnswerIsTheMessage) {
  backdoor->parlane_test_set_common("velmora-virtual-display", R"({"available":true,"enabled":true,"running":true})");
  open_home();
  VelmoraHomeState& s = home->state();
  EXPECT_EQ(s.virtualDisplay, "{}") << "not read outside section 1";
  s.selectSection(1);
  EXPECT_EQ(s.virtualDisplay, "{}") << "selecting starts no refresh";
  tick();
  EXPECT_TRUE(VirtualDisplayCard::of(s.virtualDisplay, false).offersOff);
  auto off = s.setVirtualDisplay(false);
  settle();
  // The busy flag must be down again after the answer, since a card built with it set keeps its
  // off button disabled. An accepted change leaves the message empty; the refused one after it
  // shows the core's own words.
  EXPECT_FALSE(s.changingVirtualDisplay);
  EXPECT_EQ(s.message, "");
  auto on = s.setVirtualDisplay(true);
  settle();
  EXPECT_EQ(s.message, "此电脑无法添加虚拟屏幕") << "the stand-in cannot add a real screen";
}

TEST_F(VelmoraHomeTest, TheCrossNetworkCardsStandInBothSectionsAndConnectThroughTheHome) {
  command({{"remote_peers", json::array({{{"id", "vlr-9"}, {"name", "Far"}, {"online", true}}})}});
  open_home();
  auto* connect_card = home->findChild<QWidget*>(QStringLiteral("velmora-remote-connect"));
  auto* access_card = home->findChild<QWidget*>(QStringLiteral("velmora-remote-access"));
  ASSERT_NE(connect_card, nullptr);
  ASSERT_NE(access_card, nullptr);
  // The lookups above search the whole home; these go through the section first, so a card placed
  // in the wrong section fails here.
  EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("velmora-connect-section"))->findChild<QWidget*>(QStringLiteral("velmora-remote-connect")), nullptr);
  EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("velmora-computer-section"))->findChild<QWidget*>(QStringLiteral("velmora-remote-access")), nullptr);
  // A saved device's tap runs the home's connect with the peer id (its pre-check, then the window).
  QPushButton* far = nullptr;
  for (QPushButton* b : connect_card->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Far")) far = b;
  }
  ASSERT_NE(far, nullptr);
  far->click();
  settle();
  // The peer's id is what is handed on, not the name on the button. No pairing was asked for, so
  // the pre-check passes without a dialog and one settle is enough.
  EXPECT_EQ(opened, std::vector<std::string>{"vlr-9"});
}

// Tries the threshold from both sides, 820 and 819, and the second column hidden on a wide and a
// narrow width. At 1200 with the second hidden sideBySide() is still true, as it speaks of the
// width alone, yet the first column takes all 1200.
TEST(VelmoraHomeControls, ColumnsStandSideBySideFrom820AndTheStarFollowsItsState) {
  velmora::testing_qt::qt_app();
  struct Case {
    int width;
    bool second_shown, side_by_side;
  } cases[] = {{820, true, true}, {819, true, false}, {1200, false, true}, {600, false, false}};
  for (const Case& c : cases) {
    auto* first = new QWidget();
    auto* second = new QWidget();
    // The heights differ on purpose: with equal ones the check for aligned tops would also pass if
    // the columns were centred.
    first->setMinimumHeight(100);
    second->setMinimumHeight(40);
    VelmoraConnectionColumns columns(first, second);
    second->setVisible(c.second_shown);
    columns.resize(c.width, 400);
    columns.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(columns.sideBySide(), c.side_by_side) << c.width;
    if (!c.second_shown) {
      EXPECT_EQ(first->width(), c.width) << "alone, the first takes the width";
    } else if (c.side_by_side) {
      // An odd width cannot be halved evenly, hence the tolerance of 1; at 820 the columns get
      // (820 − 20) / 2 = 400 each.
      EXPECT_NEAR(first->width(), second->width(), 1) << c.width;
      // QRect::right() is the last pixel inside, x + width − 1, so one more has to be taken off to
      // get the gap. The same holds for bottom() in the checks of vertical gaps.
      EXPECT_EQ(second->x() - first->geometry().right() - 1, 20);
      EXPECT_EQ(first->y(), second->y()) << "tops aligned";
    } else {
      EXPECT_EQ(first->width(), c.width);
      EXPECT_EQ(second->width(), c.width);
      EXPECT_EQ(second->y() - first->geometry().bottom() - 1, 20);
    }
  }
  int pressed = 0;
  VelmoraFavoriteButton on(common::MyTheme::lightTheme(), true, [&pressed] { ++pressed; });
  VelmoraFavoriteButton off(common::MyTheme::lightTheme(), false, nullptr);
  EXPECT_EQ(on.size(), QSize(28, 28));
  EXPECT_EQ(on.toolTip().toStdString(), "取消常用终端");
  EXPECT_TRUE(on.isChecked());
  EXPECT_EQ(off.toolTip().toStdString(), "设为常用终端");
  EXPECT_FALSE(off.isEnabled()) << "no action, no press";
  on.click();
  EXPECT_EQ(pressed, 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The recent card folds over 220 ms on the window's clock: the search field and the 2nd to 10th rows fold away
// with it and cannot be reached meanwhile; the fold and the query live in the window, not in the home.
class RecentFoldTest : public VelmoraHomeTest {
 protected:
  // The base runs first because it makes the application and the core that the window and the
  // order to the core need. The records are set before any home is opened, so its first load has
  // all twelve.
  void SetUp() override {
    VelmoraHomeTest::SetUp();
    window = std::make_unique<QWidget>();
    json twelve = json::array();
    for (int i = 1; i <= 12; ++i) {
      twelve.push_back({{"address", "10.0.2." + std::to_string(i)}, {"name", "Desk " + std::to_string(i)}});
    }
    command({{"recent", twelve}});
  }
  void TearDown() override {
    // The home is a child of the window. If the window went first, Qt would delete the home with
    // it and the unique_ptr would then delete it a second time. The base resets the home once
    // more, which does nothing on null.
    home.reset();
    window.reset();
    VelmoraHomeTest::TearDown();
  }
  // Looked up at each use instead of being kept, because some tests destroy the home and make it
  // again.
  QLineEdit* search() { return home->findChild<QLineEdit*>(QStringLiteral("velmora-recent-search")); }
  // Climbs from the widget, itself included, to the nearest fold region; null when it stands in
  // none.
  VelmoraFoldRegion* fold_of(QWidget* inside) {
    for (QWidget* w = inside; w != nullptr; w = w->parentWidget()) {
      if (auto* region = dynamic_cast<VelmoraFoldRegion*>(w)) return region;
    }
    return nullptr;
  }
  // Rows a person can see (and reach) in the window.
  std::vector<std::string> visible_rows() {
    QCoreApplication::sendPostedEvents();  // rows made again are gone, new ones shown
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<std::string> out;
    for (QWidget* row : home->findChildren<QWidget*>(QStringLiteral("velmora-terminal-row"))) {
      if (row->isVisibleTo(window.get())) out.push_back(row->accessibleName().toStdString());
    }
    return out;
  }
  void advance(int ms) {
    scheduler.advance(std::chrono::milliseconds(ms));
    settle();
  }
  // The label includes the count, so this finds the heading only while the home lists twelve
  // records, and it does so folded or open.
  QPushButton* heading() { return button(QStringLiteral("最近连接 · 12")); }

  // A derived class's members are destroyed before its base's, so left to the destructors the
  // window would go before the home; TearDown sets the order instead.
  std::unique_ptr<QWidget> window;
};

TEST_F(RecentFoldTest, FoldingRunsOnTheClockAndTakesTheSearchAndFurtherRowsOutOfReach) {
  open_home(window.get());
  ASSERT_NE(search(), nullptr);
  EXPECT_EQ(search()->height(), 48);
  EXPECT_EQ(search()->placeholderText(), QStringLiteral("搜索连接记录"));
  EXPECT_EQ(visible_rows().size(), 10u);
  VelmoraFoldRegion* search_region = fold_of(search());
  ASSERT_NE(search_region, nullptr);
  EXPECT_DOUBLE_EQ(search_region->foldValue(), 1.0);

  window->activateWindow();
  search()->setFocus();
  // Taken before the click, so the later comparison leaves out the home's own refresh and poll
  // timers and sees just what the fold adds.
  const std::size_t timers = scheduler.timer_count();
  heading()->click();
  // Checked before the clock moves: losing the focus and leaving reach happen with the click, and
  // only the height is animated.
  EXPECT_FALSE(search()->hasFocus()) << "folding takes the focus from the field";
  EXPECT_FALSE(search()->isVisibleTo(window.get())) << "already while folding the field is out of reach";
  EXPECT_EQ(visible_rows(), std::vector<std::string>{"Desk 1"});
  advance(110);
  // The frame at 96 ms of 220 on an in-and-out cubic curve.
  EXPECT_NEAR(search_region->foldValue(), QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(1 - 96.0 / 220), 1e-9);
  EXPECT_TRUE(search_region->isVisibleTo(window.get())) << "the region still takes its share of the height";
  // 110 + 130 = 240 ms, past the 220 of the fold, so the last frame has run and the end value is
  // exact.
  advance(130);
  EXPECT_DOUBLE_EQ(search_region->foldValue(), 0.0);
  EXPECT_FALSE(search_region->isVisibleTo(window.get())) << "folded, the region takes no space";
  auto* fold_heading = dynamic_cast<VelmoraFoldHeading*>(heading());
  ASSERT_NE(fold_heading, nullptr);
  EXPECT_EQ(fold_heading->height(), 56);
  EXPECT_DOUBLE_EQ(fold_heading->chevronTurn(), 0.0) << "the chevron turned back with the fold";
  EXPECT_EQ(fold_heading->accessibleDescription(), QStringLiteral("collapsed"));
  EXPECT_EQ(scheduler.timer_count(), timers) << "the motion leaves no frame on the clock";

  heading()->click();
  // After 60 ms the last frame is the one at 48: 48/220 ≈ 0.22, and in the first half the curve
  // gives 4 × 0.22³ ≈ 0.04. The field is therefore already reachable although very little of it
  // shows.
  advance(60);
  EXPECT_TRUE(search()->isVisibleTo(window.get()));
  EXPECT_DOUBLE_EQ(fold_heading->chevronTurn(), 180.0 * search_region->foldValue());
  EXPECT_EQ(fold_heading->accessibleDescription(), QStringLiteral("expanded"));
  EXPECT_GT(search_region->foldValue(), 0.0);
  EXPECT_LT(search_region->foldValue(), 0.5);
  EXPECT_LT(search_region->height(), 48) << "opening, the field is shown clipped";
  advance(200);
  EXPECT_DOUBLE_EQ(search_region->foldValue(), 1.0);
  EXPECT_EQ(visible_rows().size(), 10u);
}

// With no records the heading reads "· 0", so heading() cannot be used here. The empty line
// changes both its words and its top spacing with the fold, from 16 open to 4 folded, and under
// reduced motion both must have changed without any time passing.
TEST_F(RecentFoldTest, ReducedMotionFoldsAtOnceAndTheEmptyLineSpacingFollowsTheFold) {
  command({{"recent", json::array()}});
  open_home(window.get(), /*reduceMotion=*/true);
  QLabel* empty = nullptr;
  // Sets `empty` to the label with this text and says whether there is one. The deletions are
  // flushed first so that the label of the earlier state cannot be found; the pointer is good
  // until the list is made again.
  auto find_empty = [&](const QString& text) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    empty = nullptr;
    for (QLabel* label : home->findChildren<QLabel*>()) {
      if (label->text() == text) empty = label;
    }
    return empty != nullptr;
  };
  ASSERT_TRUE(find_empty(QStringLiteral("未找到匹配的连接记录")));
  EXPECT_EQ(empty->contentsMargins().top(), 16);
  const std::size_t timers = scheduler.timer_count();
  button(QStringLiteral("最近连接 · 0"))->click();
  EXPECT_EQ(scheduler.timer_count(), timers) << "no frame is asked for under reduced motion";
  ASSERT_TRUE(find_empty(QStringLiteral("暂无最近连接")));
  EXPECT_EQ(empty->contentsMargins().top(), 4);
  EXPECT_DOUBLE_EQ(fold_of(search())->foldValue(), 0.0);
}

// Goes through three lives of the card: folded with a query, made again in the same window, and
// made in a new window. The values are checked as window properties first, since those are what
// survives the home.
TEST_F(RecentFoldTest, TheFoldAndTheQueryLiveInTheWindowAndANewWindowStartsOpen) {
  open_home(window.get());
  search()->setText(QStringLiteral("desk 1"));
  heading()->click();
  advance(300);
  EXPECT_EQ(window->property("velmora-recent-expanded"), QVariant(false));
  EXPECT_EQ(window->property("velmora-recent-search"), QVariant(QStringLiteral("desk 1")));

  // The home made again in the same window comes back folded, with the query, without motion.
  home.reset();
  open_home(window.get());
  EXPECT_EQ(search()->text(), QStringLiteral("desk 1"));
  // Read without advancing the clock, so the card came back folded and did not open first and fold
  // after.
  EXPECT_DOUBLE_EQ(fold_of(search())->foldValue(), 0.0);
  EXPECT_EQ(visible_rows(), std::vector<std::string>{"Desk 1"});
  heading()->click();
  advance(300);
  // "desk 1" matches Desk 1, 10, 11 and 12.
  EXPECT_EQ(visible_rows().size(), 4u);

  // A stored value of another type does not count; a new window starts open and empty.
  home.reset();
  window = std::make_unique<QWidget>();
  // The text "false" would turn into the boolean false if the variant were simply converted, and
  // the card would come up folded. Staying open shows that the type of the stored value is looked
  // at.
  window->setProperty("velmora-recent-expanded", QStringLiteral("false"));
  open_home(window.get());
  EXPECT_TRUE(search()->text().isEmpty());
  EXPECT_DOUBLE_EQ(fold_of(search())->foldValue(), 1.0);
  EXPECT_EQ(visible_rows().size(), 10u);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The connected dot pulses back and forth over 2600 ms each way on the window's clock, only while shown, connected
// and with motion allowed; otherwise it stands fully opaque and asks for no frame.
TEST(VelmoraStatusPulse, RunsOnlyWhileShownConnectedAndAllowed) {
  velmora::testing_qt::qt_app();
  // Declared before the window, which owns the three icons, so the clock is still there when the
  // icons are destroyed with the window.
  runtime::ManualScheduler clock;
  const common::ThemeData theme = common::MyTheme::lightTheme();
  QWidget window;
  // One icon that may pulse and two that each lack one condition: `online` has no open session,
  // and `still` has one but with motion reduced.
  auto* open = new VelmoraDeviceStatusIcon(theme, "open", true, &window, &clock);
  auto* online = new VelmoraDeviceStatusIcon(theme, "", true, &window, &clock);
  auto* still = new VelmoraDeviceStatusIcon(theme, "open", true, &window, &clock, /*reduceMotion=*/true);
  EXPECT_FALSE(open->pulsing()) << "not shown yet";
  EXPECT_DOUBLE_EQ(open->dotOpacity(), 1.0);
  window.show();
  EXPECT_TRUE(open->pulsing());
  EXPECT_FALSE(online->pulsing());
  EXPECT_FALSE(still->pulsing());
  EXPECT_EQ(clock.timer_count(), 1u) << "one frame asked for, by the pulsing icon alone";
  // Frames stand every 16 ms: 1296 ms is the last one before half the way down.
  clock.advance(std::chrono::milliseconds(1300));
  // 1296/2600 ≈ 0.50 of the way down from 1 to 0.45, so the dot is at about 0.73.
  EXPECT_NEAR(open->dotOpacity(), 0.45 + 0.55 * (1 - 1296.0 / 2600), 1e-9);
  // In all 2616 ms have passed and the last frame was at 2608, 8 ms after the turn. The opacity is
  // then 0.45 + 0.55 × 8/2600 ≈ 0.452, a hair above the lowest point and rising.
  clock.advance(std::chrono::milliseconds(1300 + 16));
  EXPECT_NEAR(open->dotOpacity(), 0.45 + 0.55 * (2608.0 - 2600) / 2600, 1e-9) << "down to 0.45 and up again";
  EXPECT_DOUBLE_EQ(still->dotOpacity(), 1.0);
  // Hiding must also withdraw the frame already asked for, or the clock would keep a timer for an
  // icon nobody sees; the dot goes back to full opacity so that it does not reappear half faded.
  window.hide();
  EXPECT_FALSE(open->pulsing());
  EXPECT_DOUBLE_EQ(open->dotOpacity(), 1.0);
  EXPECT_EQ(clock.timer_count(), 0u);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The threshold is measured on the pair and not on the window. At a window of 1000 the rail's 188
// + 1 leave at most 811 for the content, below 820, so the cards stack although the window is
// wider than that.
TEST_F(RecentFoldTest, TheOverviewAndTheNameEditorStandSideBySideWithEqualHeightsFrom820) {
  open_home(window.get());
  home->state().selectSection(1);
  settle();
  auto* pair = dynamic_cast<VelmoraOverviewPair*>(home->findChild<QWidget*>(QStringLiteral("velmoraOverviewPair")));
  ASSERT_NE(pair, nullptr);
  struct Case {
    int window;
    bool side;
  };
  // Wide, narrow and wide again on the same pair, so the change is tried in both directions and
  // nothing of the stacked layout may linger.
  for (const Case& c : {Case{1200, true}, Case{1000, false}, Case{1300, true}}) {
    window->resize(c.window, 800);
    home->resize(c.window, 800);
    // Delivers the layout requests the resize posted; before that the cards still have the
    // geometry of the previous width.
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(pair->sideBySide(), c.side) << c.window << " (pair " << pair->width() << " wide)";
    EXPECT_EQ(pair->sideBySide(), pair->width() >= VelmoraOverviewPair::kSideBySideWidth);
    QWidget* first = pair->layout()->itemAt(0)->widget();
    QWidget* second = pair->layout()->itemAt(1)->widget();
    QPushButton* save = button(QStringLiteral("保存名称"));
    ASSERT_NE(save, nullptr);
    if (c.side) {
      EXPECT_EQ(first->geometry().top(), second->geometry().top());
      EXPECT_EQ(first->height(), second->height()) << "equal heights";
      EXPECT_EQ(std::abs(first->width() - second->width()) <= 1, true) << "equal widths";
      EXPECT_EQ(second->geometry().left() - first->geometry().right() - 1, 20);
    } else {
      EXPECT_EQ(second->geometry().top() - first->geometry().bottom() - 1, 20);
      EXPECT_EQ(first->width(), second->width());
      // A card with wrapping text needs a height that depends on its width, so that is asked for
      // where the card supports it, and the size hint otherwise.
      const int own = second->hasHeightForWidth() ? second->heightForWidth(second->width()) : second->sizeHint().height();
      EXPECT_EQ(second->height(), own) << "stacked, each at its own height";
    }
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The look is a number from 0, plain, to 1, favourite, and moves apart from the state: tooltip and
// state change at once while the look follows the clock.
TEST(VelmoraFavoriteMotion, TheStarMovesBetweenItsLooksOverTheHoverTimeEasingOut) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler clock;
  const common::ThemeData theme = common::MyTheme::lightTheme();
  VelmoraFavoriteButton star(theme, true, [] {}, nullptr, &clock, false, /*shownBefore=*/false);
  EXPECT_DOUBLE_EQ(star.favoriteLook(), 0.0) << "it starts from the look shown before";
  EXPECT_EQ(star.toolTip(), QStringLiteral("取消常用终端"));
  clock.advance(std::chrono::milliseconds(96));
  // The frame at 96 of 180 ms gives a progress of about 0.53, and easing out has by then covered 1
  // − 0.47³ ≈ 0.90 of the way.
  EXPECT_NEAR(star.favoriteLook(), QEasingCurve(QEasingCurve::OutCubic).valueForProgress(96.0 / 180), 1e-9);
  // 96 + 100 = 196 ms is past the 180, so the star is at its end value and has no frame left on
  // the clock.
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_DOUBLE_EQ(star.favoriteLook(), 1.0);
  EXPECT_EQ(clock.timer_count(), 0u);
  star.setFavorite(false);
  EXPECT_EQ(star.toolTip(), QStringLiteral("设为常用终端"));
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_DOUBLE_EQ(star.favoriteLook(), 0.0);

  VelmoraFavoriteButton still(theme, true, [] {}, nullptr, &clock, /*reduceMotion=*/true, false);
  EXPECT_DOUBLE_EQ(still.favoriteLook(), 1.0) << "at once under reduced motion";
  VelmoraFavoriteButton fresh(theme, true, [] {}, nullptr, &clock);
  EXPECT_DOUBLE_EQ(fresh.favoriteLook(), 1.0) << "a star with nothing shown before stands at its look";
  EXPECT_EQ(clock.timer_count(), 0u);
}

// Toggling replaces the rows, so the star that was pressed is gone and another one has to carry on
// its motion. For that the new star must be told the look shown before; built without it, it would
// stand at 1.0 straight away and the check before the clock moves would fail.
TEST_F(RecentFoldTest, AToggledStarIsSeenMovingInTheRowsMadeAgain) {
  open_home(window.get());
  // Looks the star up afresh after flushing, as a pointer kept across a toggle would point at a
  // deleted row. Once "Desk 1" is a favourite it has a row in both lists; the one in the
  // favourites list is passed over so that the recent card's star is the one watched.
  auto star_of_first = [&]() -> VelmoraFavoriteButton* {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* row : home->findChildren<QWidget*>(QStringLiteral("velmora-terminal-row"))) {
      if (row->accessibleName() != QStringLiteral("Desk 1") || row->parentWidget() == home->findChild<QWidget*>(QStringLiteral("velmora-favorite-list"))) continue;
      for (QToolButton* b : row->findChildren<QToolButton*>()) {
        if (auto* star = dynamic_cast<VelmoraFavoriteButton*>(b)) return star;
      }
    }
    return nullptr;
  };
  ASSERT_NE(star_of_first(), nullptr);
  EXPECT_DOUBLE_EQ(star_of_first()->favoriteLook(), 0.0);
  star_of_first()->click();
  settle();
  ASSERT_NE(star_of_first(), nullptr);
  EXPECT_TRUE(star_of_first()->isChecked());
  EXPECT_LT(star_of_first()->favoriteLook(), 1.0) << "the new row's star starts from the plain look";
  advance(200);
  EXPECT_DOUBLE_EQ(star_of_first()->favoriteLook(), 1.0);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// Uses a row of another kind than the favourites, so the lifting is shown to work on a bare
// widget. Dropping must leave the style sheet empty again, as it was before, or the outline would
// stay on the row.
TEST(VelmoraRowLift, ReducedMotionLiftsWithTheOutlineButNoShadowAndDroppingRestoresTheRow) {
  velmora::testing_qt::qt_app();
  const common::ThemeData theme = common::MyTheme::lightTheme();
  QWidget row;
  row.setObjectName(QStringLiteral("velmora-remote-row"));
  velmoraLiftRow(&row, theme, true, /*reduceMotion=*/true);
  EXPECT_TRUE(velmoraRowLifted(&row));
  EXPECT_EQ(row.graphicsEffect(), nullptr);
  EXPECT_TRUE(row.styleSheet().contains(QColor::fromRgba(theme.colorScheme.primary).name())) << "the primary outline";
  velmoraLiftRow(&row, theme, false, true);
  EXPECT_FALSE(velmoraRowLifted(&row));
  EXPECT_TRUE(row.styleSheet().isEmpty());
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The overview's "查看准备清单": the checklist over the whole window behind a shade that nothing behind is reached
// through, in the preferences window "安装与系统权限" with a fresh checklist page at each opening; its close button
// takes it away and the opening completes.
TEST_F(RecentFoldTest, TheChecklistButtonOpensTheChecklistOverTheWindowUntilItsCloseButton) {
  int pages = 0;
  // The counter tells a page made again from one kept and shown again. The factory is assigned
  // before open_home(), which hands it to the home as it is built.
  preparation_page = [&pages]() -> QWidget* {
    ++pages;
    auto* body = new QLabel(QStringLiteral("checklist page"));
    body->setObjectName(QStringLiteral("checklistBody"));
    return body;
  };
  open_home(window.get());
  home->state().selectSection(1);
  settle();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // overview cards made before the record came
  // Fetched only after the flush above, since an overview card that is about to be deleted holds a
  // button with the same name.
  auto* open = home->findChild<QPushButton*>(QStringLiteral("velmoraChecklistButton"));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), QStringLiteral("查看准备清单"));
  EXPECT_TRUE(open->isVisibleTo(window.get()));
  QPushButton* save = button(QStringLiteral("保存名称"));
  ASSERT_NE(save, nullptr);
  // Side by side (1100 wide) both actions stand at their cards' foot: the overview keeps 8 under its action, the
  // name editor nothing.
  EXPECT_EQ(save->mapTo(window.get(), QPoint(0, save->height())).y() - open->mapTo(window.get(), QPoint(0, open->height())).y(),
            8);

  open->click();
  settle();
  auto* shade = window->findChild<VelmoraShadedDialog*>(QStringLiteral("velmoraShadedDialog"));
  ASSERT_NE(shade, nullptr);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(shade->geometry(), window->rect());
  auto* preferences = shade->findChild<VelmoraPreferencesWindow*>(QStringLiteral("velmoraPreferencesWindow"));
  ASSERT_NE(preferences, nullptr);
  std::vector<QString> texts;
  for (QLabel* label : preferences->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_NE(std::find(texts.begin(), texts.end(), QStringLiteral("安装与系统权限")), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), QStringLiteral("统一检查安装、后台服务和已授权状态")), texts.end());
  EXPECT_NE(preferences->findChild<QLabel*>(QStringLiteral("checklistBody")), nullptr);
  // The window is 1100 wide, which leaves more than the 900 the dialog wants, so it takes its full
  // width; its height follows the window's 800 by the shared rule.
  EXPECT_EQ(preferences->size(), QSize(900, velmora_preferences_window_height(800)));
  EXPECT_EQ(preferences->geometry().center(), shade->rect().center());
  // What lies behind is out of reach: a point over "保存名称" is the shade's, and focus sent there comes back.
  const QPoint over_save = save->mapTo(window.get(), save->rect().center());
  QWidget* hit = window->childAt(over_save);
  EXPECT_TRUE(hit == shade || (hit != nullptr && shade->isAncestorOf(hit)));
  QLineEdit* name_field = nullptr;
  for (QLineEdit* field : home->findChildren<QLineEdit*>()) {
    if (field->accessibleName() == QStringLiteral("显示名称")) name_field = field;
  }
  ASSERT_NE(name_field, nullptr);
  // Offscreen no window system activates the window, and Qt reports a focus widget just for the
  // active one; without this the check would meet a null pointer.
  QApplication::setActiveWindow(window.get());
  name_field->setFocus();
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(focused == shade || shade->isAncestorOf(focused)) << "focus stays in the dialog";
  // A narrow window narrows the preferences window to the room it leaves, still centred.
  window->resize(700, 500);
  home->resize(700, 500);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(shade->geometry(), window->rect());
  // Below the full width the dialog keeps 32 free, 16 on either side when centred: 700 − 32 = 668.
  EXPECT_EQ(preferences->size(), QSize(700 - 32, velmora_preferences_window_height(500)));

  auto* close = preferences->findChild<QToolButton*>(QStringLiteral("velmoraPreferencesClose"));
  ASSERT_NE(close, nullptr);
  close->click();
  settle();
  // A closed dialog may still be a child until its deferred deletion is delivered, and the lookup
  // after this would find it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window->findChild<VelmoraShadedDialog*>(QStringLiteral("velmoraShadedDialog")), nullptr);

  // Called directly, the opening completes only when the dialog closes; each opening makes a fresh page.
  runtime::Task<void> opening = home->showPreparation();
  settle();
  EXPECT_FALSE(opening.is_ready());
  EXPECT_EQ(pages, 2);
  shade = window->findChild<VelmoraShadedDialog*>(QStringLiteral("velmoraShadedDialog"));
  ASSERT_NE(shade, nullptr);
  shade->closeDialog();
  settle();
  EXPECT_TRUE(opening.is_ready());
}

// The allowed-accounts panel stands 20 below the access cards on the "此电脑" page.
TEST_F(RecentFoldTest, TheAccountsPanelStandsTwentyBelowTheAccessCards) {
  accounts_panel = []() -> QWidget* {
    auto* panel = new QLabel(QStringLiteral("accounts"));
    panel->setObjectName(QStringLiteral("accountsPanel"));
    return panel;
  };
  open_home(window.get());
  home->state().selectSection(1);
  settle();
  QCoreApplication::sendPostedEvents();
  auto* section = home->findChild<QWidget*>(QStringLiteral("velmora-computer-section"));
  ASSERT_NE(section, nullptr);
  auto* panel = section->findChild<QWidget*>(QStringLiteral("accountsPanel"));
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisibleTo(window.get()));
  // The widget above it in the section's column is the access row holding the cross-network card.
  QLayout* column = section->layout();
  // indexOf() gives −1 for a widget that is not in the layout, so the check for more than 0 covers
  // both a panel outside the column and one with nothing above it.
  const int at = column->indexOf(panel);
  ASSERT_GT(at, 0);
  QWidget* columns = nullptr;
  // The item just above may be a spacer, whose widget() is null, so the search walks up to the
  // nearest item that holds a widget.
  for (int i = at - 1; i >= 0 && columns == nullptr; --i) columns = column->itemAt(i)->widget();
  ASSERT_NE(columns, nullptr);
  bool holds_remote = false;
  for (QWidget* w : columns->findChildren<QWidget*>()) holds_remote = holds_remote || dynamic_cast<VelmoraRemoteCard*>(w);
  EXPECT_TRUE(holds_remote);
  EXPECT_EQ(panel->geometry().top() - columns->geometry().bottom() - 1, 20);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The LAN card: the connect button's width rule, the first two of this computer's addresses to copy, and
// "本机接收设置" that opens the section about this computer.
TEST(VelmoraLanCardRules, TheConnectButtonIsWideEnoughForItsLabelAndSymbol) {
  // The width is not simply the base times the text scale: doubling the scale takes the idle
  // button from 88 to 99, not to 176. At the same scale the longer label of a running connect
  // needs more, 92 against 88.
  struct Case {
    bool connecting;
    double scale;
    int width;
  } cases[] = {{false, 1.0, 88}, {true, 1.0, 92}, {false, 2.0, 99}, {true, 1.5, 113}};
  for (const Case& c : cases) EXPECT_EQ(velmoraConnectButtonWidth(c.connecting, c.scale), c.width) << c.scale;
}

// Lays out four plain widgets, with no home around them, at widths on both sides of 360 and in an
// order that changes the arrangement each time. The note stays 8 below the field in both; when
// stacked it stands between the field and the buttons.
TEST(VelmoraLanCardRules, TheAddressEntryStandsInOneRowFrom360AndStacksBelow) {
  velmora::testing_qt::qt_app();
  auto* field = new QLineEdit();
  auto* connect = new QPushButton(QStringLiteral("连接"));
  auto* discover = new QPushButton(QStringLiteral("发现设备"));
  auto* below = new QLabel(QStringLiteral("note"));
  for (QWidget* w : std::initializer_list<QWidget*>{field, connect, discover}) w->setFixedHeight(48);
  // Fixed widths leave the field as the part that gives way: at 400 it has 400 − 88 − 100 − 2 × 10
  // = 192, and at 360 just 152.
  connect->setFixedWidth(88);
  discover->setFixedWidth(100);
  VelmoraAddressEntry entry(field, connect, discover, below);
  entry.show();
  for (int width : {400, 359, 360, 300}) {
    entry.resize(width, 200);
    QCoreApplication::sendPostedEvents();
    entry.layout()->activate();
    const bool one_row = width >= VelmoraAddressEntry::kOneRowWidth;
    ASSERT_EQ(entry.oneRow(), one_row) << width;
    if (one_row) {
      EXPECT_EQ(field->geometry().top(), connect->geometry().top()) << width;
      EXPECT_EQ(connect->geometry().left() - field->geometry().right() - 1, 10) << width;
      EXPECT_EQ(discover->geometry().left() - connect->geometry().right() - 1, 10) << width;
      // right() is the last pixel inside, so flush with the edge means width − 1.
      EXPECT_EQ(discover->geometry().right(), width - 1) << width;
      EXPECT_EQ(below->geometry().top() - field->geometry().bottom() - 1, 8) << width;
    } else {
      EXPECT_EQ(field->width(), width) << width;
      EXPECT_EQ(below->geometry().top() - field->geometry().bottom() - 1, 8) << width;
      EXPECT_EQ(connect->geometry().top() - below->geometry().bottom() - 1, 10) << width;
      EXPECT_EQ(discover->geometry().right(), width - 1) << "the buttons at the right";
    }
  }
}

TEST_F(RecentFoldTest, TheLanCardCopiesTheFirstTwoAddressesAndOpensTheReceivingSettings) {
  // The third address is there to be left out. The record is set before the home opens, so the
  // first load already has it.
  backdoor->parlane_test_set_common(
      "velmora-this-computer",
      json{{"name", "lab"}, {"addresses", {"10.0.0.5", "192.168.1.5", "172.16.0.5"}}, {"name_available", true}}.dump().c_str());
  open_home(window.get());
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* box = home->findChild<QWidget*>(QStringLiteral("velmora-lan-addresses"));
  ASSERT_NE(box, nullptr);
  std::vector<QString> labels;
  for (QPushButton* b : box->findChildren<QPushButton*>()) labels.push_back(b->text());
  EXPECT_EQ(labels, (std::vector<QString>{QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.5"),
                                          QStringLiteral("本机接收设置")}));
  // Presses the second address and not the first, so that copying a fixed entry would be noticed;
  // the text copied is the bare address.
  box->findChildren<QPushButton*>().at(1)->click();
  EXPECT_EQ(copied, std::vector<std::string>{"192.168.1.5"});
  // The name editor names the system name it falls back to (the record's "name" without a "system_name").
  auto* system_name = home->findChild<QLabel*>(QStringLiteral("velmora-system-name"));
  ASSERT_NE(system_name, nullptr);
  EXPECT_EQ(system_name->text(), QStringLiteral("系统名称：lab"));
  auto* connect = home->findChild<QPushButton*>(QStringLiteral("velmora-connect-button"));
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->width(), 88);
  // Narrow, the buttons go on in a second line rather than out of the card.
  window->resize(420, 800);
  home->resize(420, 800);
  QCoreApplication::sendPostedEvents();
  const auto buttons = box->findChildren<QPushButton*>();
  EXPECT_LE(buttons.back()->geometry().right(), box->width());
  // Guards the check after it: if the three buttons and their gaps did fit into the box, a single
  // line would be right and the test of the wrapping would say nothing.
  ASSERT_LT(box->width(), buttons[0]->width() + buttons[1]->width() + buttons[2]->width() + 20) << "too wide to wrap";
  EXPECT_GT(buttons.back()->geometry().top(), buttons.front()->geometry().top());
  EXPECT_EQ(box->height(), box->layout()->heightForWidth(box->width())) << "the card makes room for every line";
  EXPECT_EQ(home->state().selectedSection, 0);
  buttons.back()->click();
  settle();
  EXPECT_EQ(home->state().selectedSection, 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The discovery dialog: the preferences window "发现局域网设备" over the home, its rows following the devices and the
// query, the refresh disabled while a discovery runs, the row menu's forget asking first, and a chosen row closing
// the dialog before the connect opens.
TEST_F(RecentFoldTest, TheDiscoveryDialogFiltersByNameAddressOrIdAndConnectsTheChosenDevice) {
  command({{"devices", json::array({{{"id", "lan-1"}, {"address", "192.168.9.20"}, {"name", "Lab"}},
                                    {{"id", "lan-2"}, {"address", "10.0.0.9"}, {"hostname", "attic"}}})}});
  // Leaves the discovery that the opening starts unanswered, so the dialog can be looked at while
  // a search is running.
  backdoor->script("main_discover", json{{"never", true}, {"times", 1}});
  open_home(window.get());
  button(QStringLiteral("发现设备"))->click();
  settle();
  auto* shade = window->findChild<VelmoraShadedDialog*>(QStringLiteral("velmoraShadedDialog"));
  ASSERT_NE(shade, nullptr);
  std::vector<QString> texts;
  for (QLabel* label : shade->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_NE(std::find(texts.begin(), texts.end(), QStringLiteral("发现局域网设备")), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), QStringLiteral("同一网络里的电脑，选择即可连接")), texts.end());
  auto* body = dynamic_cast<VelmoraDiscoveryBody*>(shade->findChild<QWidget*>(QStringLiteral("velmora-discovery")));
  ASSERT_NE(body, nullptr);
  // Reads the rows the dialog lists now, after the replaced ones are gone. The title is the name,
  // then the host name, then the target to connect to.
  auto titles = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<std::string> out;
    for (QWidget* row : body->rows()) out.push_back(row->accessibleName().toStdString());
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"Lab", "attic"})) << "no name: the host name";
  // The opening's discovery still runs: no second one, and the refresh waits for it.
  EXPECT_FALSE(body->refresh()->isEnabled());
  EXPECT_EQ(body->refresh()->toolTip(), QStringLiteral("正在查找…"));
  EXPECT_EQ(backdoor->calls_of("main_discover").size(), 1u);
  // Ends the hanging discovery by hand. The notifier is what the dialog follows to enable its
  // refresh again, so setting the flag alone would not be enough here.
  home->state().discovering = false;
  home->state().discoveringNotifier.set(false);
  EXPECT_TRUE(body->refresh()->isEnabled());
  EXPECT_EQ(body->refresh()->toolTip(), QStringLiteral("刷新设备"));
  // "192.168" with blanks around it matches by address after trimming; "LAB" further down matches
  // by name whatever the case.
  body->query()->setText(" 192.168 ");
  EXPECT_EQ(titles(), std::vector<std::string>{"Lab"});
  body->query()->setText("nowhere");
  EXPECT_TRUE(titles().empty());
  EXPECT_NE(body->findChild<QWidget*>(QStringLiteral("velmora-discovery-empty")), nullptr);
  body->query()->setText("");
  // The list follows the devices the home's refresh brings.
  command({{"devices", json::array({{{"id", "lan-1"}, {"address", "192.168.9.20"}, {"name", "Lab"}},
                                    {{"id", "lan-2"}, {"address", "10.0.0.9"}, {"hostname", "attic"}},
                                    {{"id", "lan-3"}, {"address", "10.0.0.10"}}})}});
  // A tick and not a discovery: the dialog keeps up with the device list through the home's
  // regular refresh as well.
  tick();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Lab", "attic", "10.0.0.10"})) << "neither name: the target";
  // The row menu's "删除设备" asks before anything is forgotten.
  auto* forget = body->rows()[1]->findChild<QAction*>(QStringLiteral("velmora-discovery-forget"));
  ASSERT_NE(forget, nullptr);
  EXPECT_EQ(forget->text(), QStringLiteral("删除设备"));
  forget->trigger();
  settle();
  EXPECT_TRUE(shows("删除设备？"));
  manager.dismissAll();
  settle();
  body->query()->setText("LAB");
  QWidget* lab = body->rows().at(0);
  QTest::mouseClick(lab, Qt::LeftButton, {}, lab->rect().center());
  settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window->findChild<VelmoraShadedDialog*>(QStringLiteral("velmoraShadedDialog")), nullptr)
      << "choosing closes the dialog before connecting";
  // The address is the target even though the device also has the id "lan-1".
  EXPECT_EQ(opened, std::vector<std::string>{"192.168.9.20"});
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

namespace velmora::ui::desktop::pages {
namespace {

// The rail: labels and the brand's name only when the window is wide (from 960), the selected entry checked, a
// tap on an entry selecting its section.
TEST_F(RecentFoldTest, TheRailShowsLabelsAndTheBrandNameOnlyWhenWide) {
  open_home(window.get());
  // Looked up at each use, so the checks after a resize or a press read the entries as they are
  // then. The cast gives null for a widget of another type, which the loop below tests before
  // using it.
  auto entries = [&] {
    std::vector<VelmoraRailEntry*> out;
    for (QWidget* w : home->findChildren<QWidget*>(QStringLiteral("velmora-rail-entry"))) {
      out.push_back(dynamic_cast<VelmoraRailEntry*>(w));
    }
    return out;
  };
  struct Case {
    int width;
    bool wide;
  };
  // 960 itself is still wide, and coming to it from 900 also tries the way back from narrow to
  // wide.
  for (const Case& c : {Case{1100, true}, Case{900, false}, Case{960, true}}) {
    window->resize(c.width, 800);
    home->resize(c.width, 800);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto rail = entries();
    ASSERT_EQ(rail.size(), 3u);
    for (VelmoraRailEntry* entry : rail) {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->wide(), c.wide) << c.width;
      EXPECT_EQ(entry->toolTip().isEmpty(), c.wide) << "a narrow entry names itself in its tooltip";
    }
    bool name_shown = false;
    // The home may hold more than one brand lockup, so the hidden ones are skipped and the name
    // counts as shown if it is visible in one of the others.
    for (QWidget* w : home->findChildren<QWidget*>()) {
      auto* lockup = dynamic_cast<desktop::widgets::VelmoraBrandLockup*>(w);
      if (lockup == nullptr || !lockup->isVisibleTo(window.get())) continue;
      name_shown = name_shown || (lockup->name() != nullptr && lockup->name()->isVisibleTo(window.get()));
    }
    EXPECT_EQ(name_shown, c.wide) << c.width;
  }
  // The content: centred and at most 1100 wide on a large window, 20 from the edges on a narrow one.
  auto* connect_page = home->findChild<QWidget*>(QStringLiteral("velmora-connect-section"));
  ASSERT_NE(connect_page, nullptr);
  window->resize(1700, 800);
  home->resize(1700, 800);
  QCoreApplication::sendPostedEvents();
  const QMargins wide = connect_page->layout()->contentsMargins();
  EXPECT_EQ(wide.left(), wide.right());
  // The rail takes 188 + 1 and the content 1100 at most: 1700 − 189 − 1100 = 411, halved in whole
  // numbers to 205 a side.
  EXPECT_EQ(wide.left(), (1700 - 188 - 1 - VelmoraHome::kContentWidth) / 2);
  EXPECT_EQ(wide.top(), 32);
  window->resize(900, 800);
  home->resize(900, 800);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(connect_page->layout()->contentsMargins(), QMargins(20, 20, 20, 20));
  EXPECT_TRUE(entries()[0]->isChecked());
  // Entry 2 stands for section 2; the old entry must lose its check as the new one gains it, so
  // that just one is marked.
  entries()[2]->click();
  settle();
  EXPECT_EQ(home->state().selectedSection, 2);
  EXPECT_TRUE(entries()[2]->isChecked());
  EXPECT_FALSE(entries()[0]->isChecked());
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
