// The home page's account tabs end to end: the main window (offscreen, real engine view and shell) over the stand-in
// core, logged in to the Python account server of tests/oracles/account_server.py (Debian's python3, http.server).
// What the address-book and accessible-devices tabs show comes from the server's state; what a person does in them
// (Add ID, Add Tag, a chip's rename, colour and delete, the selection bar's tag edit, copy to another book and
// delete) is checked in the requests the server logged.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QColorDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmora/http/client.hpp"
#include "velmora/platform/ui_engine/incoming_links.hpp"
#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/address_book_page.hpp"
#include "velmora/ui/desktop/pages/group_page.hpp"
#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/main/app_neighbours.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/models/account_models.hpp"

namespace velmora::ui::main {
namespace {

namespace ui_engine = velmora::platform::ui_engine;
using nlohmann::json;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

// Fixed answers for the launchers that environment() sets up, in the main window and in
// sub-windows alike, so a run does not depend on the machine's name, id, folders or locale.
class AccountE2ePlatform final : public models::PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override { return std::string("/tmp/velmora-docs"); }
  std::string computer_name() override { return "test-host"; }
  std::optional<std::string> system_guid() override { return std::string("GUID-E2E"); }
  std::string locale_name() override { return "en_US"; }
};

// The peer list inside a page (the view has no meta-object of its own: findChild would take any widget).
desktop::pages::PeersView* peers_view_in(QWidget* page) {
  // QWidget is the type asked for because it has a meta-object, and dynamic_cast then picks out
  // the view. The first match wins. Null means the page has no list yet, which the tests' `found`
  // lambdas treat as "wait longer".
  for (QWidget* child : page->findChildren<QWidget*>()) {
    if (auto* list = dynamic_cast<desktop::pages::PeersView*>(child)) return list;
  }
  return nullptr;
}

// The account's books, tags, users and devices as the server holds them.
json account_state() {
  // json::array is spelled out because nlohmann's brace lists are ambiguous: a list whose elements
  // are all pairs beginning with a string becomes an object. json::array() likewise gives an empty
  // list for a peer without tags.
  const json personal_peers = json::array(
      {{{"id", "111111111"}, {"alias", "Lab PC"}, {"hash", "stored-hash"}, {"platform", "Windows"},
        {"hostname", "lab"}, {"tags", {"office"}}},
       {{"id", "222222222"}, {"password", "own-pw"}, {"platform", "Linux"}, {"hostname", "build"}, {"tags", {"office", "servers"}}},
       {{"id", "333333333"}, {"platform", "Mac OS"}, {"hostname", "home"}, {"tags", json::array()}}});
  // The tests count on these amounts: three books and three users end the wait in log_in(), three
  // personal peers and three devices are the first row counts. Two users share the display name
  // "Alex" so that their labels must differ by account, and two of the three devices are in "Lab".
  // A change here needs the same change in those expectations.
  return {
      {"tokens", {{"e2e-token", "ada"}}},
      {"personal_guid", "pg-e2e"},
      {"shared_profiles",
       json::array({{{"guid", "team-guid"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 1}},
                    {{"guid", "ops-guid"}, {"name", "ops"}, {"owner", "bob"}, {"rule", 3}}})},
      {"books",
       {{"pg-e2e",
         {{"peers", personal_peers},
          {"tags", json::array({{{"name", "office"}, {"color", 0xFF2196F3}}, {{"name", "servers"}, {"color", 0xFFE91E63}}})}}},
        {"team-guid",
         {{"peers", json::array({{{"id", "444444444"}, {"password", "shared-pw"}, {"tags", json::array()}},
                                 {{"id", "454545454"}, {"tags", json::array()}}})},
          {"tags", json::array()}}},
        {"ops-guid", {{"peers", json::array()}, {"tags", json::array()}}}}},
      {"users", json::array({{{"name", "ada"}, {"display_name", "Ada L."}},
                             {{"name", "alex1"}, {"display_name", "Alex"}},
                             {{"name", "alex2"}, {"display_name", "Alex"}}})},
      {"peers", json::array({{{"id", "111111111"}, {"user_name", "alex1"}, {"device_group_name", "Lab"},
                              {"info", {{"device_name", "lab"}, {"os", "Windows"}, {"username", "al"}}}},
                             {{"id", "555555555"}, {"user_name", "ada"},
                              {"info", {{"device_name", "desk"}, {"os", "Linux"}, {"username", "ada"}}}},
                             {{"id", "666666666"}, {"user_name", "alex2"}, {"device_group_name", "Lab"},
                              {"info", {{"device_name", "rig"}, {"os", "Linux"}, {"username", "ax"}}}}})},
      {"device_groups", json::array({{{"name", "Lab"}}})},
  };
}

class HomeAccountServerTest : public ::testing::Test {
 protected:
  // The order matters: the application exists before any widget, the server holds its state before
  // the UI can ask for it, and the core is loaded and reset before the launcher binds to it.
  void SetUp() override {
    qt_app();
    // Qt otherwise may ask the application to quit once the last window closes, and the teardown
    // of each test destroys the main window.
    QApplication::setQuitOnLastWindowClosed(false);
    start_server();
    // An ASSERT inside a helper leaves only that helper, so the failure has to be looked up here.
    // Going on would send the state to an empty base address.
    if (HasFatalFailure()) return;
    set_state(account_state());
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<bridge::testing::Backdoor>();
    backdoor->parlane_test_reset();
    backdoor->parlane_test_set_app_name("Parlane");
    window = std::make_unique<ui_engine::ManagedWindow>();
    // The window takes ownership of its central widget; `view` is a plain pointer that is good
    // only until window.reset().
    window->setCentralWidget(view = new ui_engine::EngineView([](ui_engine::EngineView&, const std::vector<std::string>&) {},
                                                              {}, window.get()));
    // The plugins and the host channel's handler are set before launcher->main(), so that calls
    // made during the start already find someone to answer them.
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    view->registrar("incoming_links").add_plugin(std::make_shared<ui_engine::IncomingLinksPlugin>());
    view->messenger().set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                                  [](const runtime::MethodCall&, runtime::ReplySink reply) { reply.success(); });
    // A sub-window gets a launcher of its own with the same environment. The callback captures the
    // fixture, so the host must not outlive it; TearDown drops the host first.
    host = std::make_unique<ui_engine::MultiWindowHost>(
        [this](ui_engine::EngineView& sub, const std::vector<std::string>& args) {
          sub.ui().make_global<Launcher>(sub, environment()).main(args);
        });
    host->attach_main_window(*window, *view);
    launcher = &view->ui().make_global<Launcher>(*view, environment());
    launcher->main({});
    // The start goes on in the event loop after main() returns, so the test waits for both a
    // visible window and a bound core; log_in() uses bind() without checking it.
    ASSERT_TRUE(settle_until([&] { return window->isVisible() && launcher->bind() != nullptr; }));
    window->resize(1100, 700);
    // A cast to a reference throws std::bad_cast when the type differs, so `neighbours` is never
    // null after this line.
    neighbours = &dynamic_cast<AppNeighbours&>(launcher->neighbours());
    ASSERT_NE(neighbours->accounts(), nullptr);
  }
  // GoogleTest runs this even when SetUp failed half way, hence the checks for a missing backdoor
  // or server. Sub-windows go before the main window, then the core is flushed with no window
  // left, and the server stops last so that late requests still have a peer.
  void TearDown() override {
    host.reset();
    window.reset();
    if (backdoor) backdoor->parlane_test_flush(5000);
    if (server) server->stop();
  }
  // Built anew for each launcher. exit_process does nothing because a real exit would end the
  // whole test program along with the window.
  LauncherEnvironment environment() {
    LauncherEnvironment env = default_launcher_environment();
    env.exit_process = [](int) {};
    env.log = [](const std::string&) {};
    env.platform_info = std::make_shared<AccountE2ePlatform>();
    return env;
  }

  // The server is told the path of a file and writes its port there; the appearance of that file
  // is the sign that it is up. Its error output goes to server.err, which the failure message
  // names.
  void start_server() {
    port_file = (server_dir.path() / "port").string();
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(),
                                 (velmora::testing::source_dir() / "ui/utils/tests/oracles/account_server.py").string(),
                                 port_file},
        std::map<std::string, std::string>{}, "/dev/null", (server_dir.path() / "server.err").string());
    // The wait ends when the file appears, when the process has died, or after 60 seconds.
    // Checking running() makes a server that fails at once cost milliseconds rather than the full
    // minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(port_file) && server->running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    int port = 0;
    // A missing file and unreadable content both leave the stream failed, so this one check covers
    // an early exit of the server as well as the timeout.
    ASSERT_TRUE(in >> port) << "the Python account server did not start (see " << (server_dir.path() / "server.err")
                            << ")";
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // The server's test controls, over libcurl from the test's thread.
  json control(const std::string& path, const json& body = nullptr) {
    velmora::http::Request request;
    request.url = base + path;
    // The body alone chooses the method: null, the default, means GET. An empty object is not null
    // and would be posted.
    request.method = body.is_null() ? "GET" : "POST";
    if (!body.is_null()) request.body = body.dump();
    request.proxy = velmora::http::Proxy{};
    request.timeout = std::chrono::seconds(60);
    // This blocks the test's thread, and with it the Qt event loop, until the answer comes or the
    // timeout passes.
    auto done = velmora::http::perform(request);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return nothing.
    // After a failure the caller gets a null json; looping over that does nothing, so requests()
    // returns an empty list.
    EXPECT_TRUE(done) << path << ": " << (done ? "" : done.error().message);
    return done ? json::parse(done->body) : json();
  }
  void set_state(const json& state) { control("/_test/state", state); }
  // The requests the server received whose method and path are these, oldest first.
  std::vector<json> requests(const std::string& method, const std::string& path) {
    // The whole log is fetched at each call and nothing here clears it, so the counts are totals
    // since this test's server started. A step that waits for one request to a path relies on no
    // earlier step having sent one.
    std::vector<json> out;
    for (const json& entry : control("/_test/log")) {
      if (entry["method"] == method && entry["path"] == path) out.push_back(entry);
    }
    return out;
  }
  // Each round flushes the core, then lets `relocate` look up the test's widgets again, and only
  // then asks `done`. When the widgets are not there the round counts as not done, so a condition
  // may use the pointers found by `relocate` without checking them. While `relocate` is unset, the
  // condition has to check for itself.
  bool settle_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return spin_until([&] {
      backdoor->parlane_test_flush(20);
      if (relocate && !relocate()) return false;
      return done();
    }, limit);
  }
  // Logs in with the server's token and refreshes the user as the window does at start: the user, the books and the
  // device groups are read from the server.
  void log_in() {
    // The three options are set asynchronously. The refresh must wait until all are ready, or it
    // could run without the server's address or the token.
    bridge::ParlaneImpl* core = launcher->bind();
    auto server_set = core->mainSetOption("api-server", base);
    auto token = core->mainSetLocalOption("access_token", "e2e-token");
    auto user = core->mainSetLocalOption("user_info", json{{"name", "ada"}, {"display_name", "Ada L."}}.dump());
    ASSERT_TRUE(settle_until([&] { return server_set.is_ready() && token.is_ready() && user.is_ready(); }));
    neighbours->userModelRefreshCurrentUser();
    models::AccountModels& accounts = *neighbours->accounts();
    // Three books are the personal one, "ops" and "Team"; three users are ada, alex1 and alex2.
    // Waiting for both lists matters because they come from separate requests.
    ASSERT_TRUE(settle_until([&] {
      return accounts.user().isLogin() && accounts.books().addressBookNames().size() == 3 &&
             accounts.groups().users.get().size() == 3;
    })) << "the account's books and groups are read";
  }
  // Looked up at each call and null while no peer area exists, for instance while the home is
  // being rebuilt; do not keep the result across a wait.
  desktop::pages::PeerTabsView* area() {
    return view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
  }
  // The peer area's refresh tool: a tap turns it once, and the forced pull it starts turns it again while it
  // runs; once the pull is over it comes to rest on a whole turn.
  void refresh_spins_with_the_pull(const std::function<bool()>& loading) {
    // Callers must check HasFatalFailure() afterwards, since the ASSERTs here only leave this
    // helper. `loading` tells whether the pull of the tab in question is still running.
    desktop::pages::PeerTabsView* tabs_view = area();
    ASSERT_NE(tabs_view, nullptr);
    auto* refresh = tabs_view->findChild<QToolButton*>(QStringLiteral("peerRefresh"));
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isVisibleTo(tabs_view));
    // With 0 turns before, the tap alone makes 1, so only a running pull can bring the count to 2.
    // Counting from `before` keeps turns made earlier out of the result.
    const int before = tabs_view->refreshTurns();
    refresh->click();
    ASSERT_TRUE(settle_until([&] { return area() != nullptr && area()->refreshTurns() >= before + 2; }))
        << "the pull turns the tool beyond the tap's turn: " << area()->refreshTurns() - before;
    ASSERT_TRUE(settle_until([&] {
      // At rest the angle has caught up with the counted turns: after 3 turns it is exactly
      // 1080.0. Whole multiples of 360 are exact in a double, so plain equality works.
      return !loading() && area()->refreshAngle() == area()->refreshTurns() * 360.0;
    })) << "it stops when the pull ends";
  }
  common::OverlayDialogManager& dialogs() { return launcher->windowDialogs().manager(); }
  // Labels go through the app's own translation, so the tests find buttons and menu entries
  // whatever language is in force.
  std::string tr(const std::string& key) { return launcher->windowDialogs().env().tr(key); }
  // Presses the top dialog's button of this (untranslated) label.
  void press(const std::string& label) {
    ASSERT_TRUE(settle_until([&] { return dialogs().top() != nullptr; })) << "a dialog for " << label;
    const common::ButtonNode* button = common::find_button(dialogs().top()->body(), tr(label));
    ASSERT_NE(button, nullptr) << label;
    ASSERT_TRUE(static_cast<bool>(button->on_pressed)) << label << " is disabled";
    // The callback is copied before it runs: pressing may close the dialog and so destroy the node
    // that holds the function being executed.
    auto pressed = button->on_pressed;
    pressed();
  }
  // The fields of the top dialog, in order.
  std::vector<const common::FieldNode*> fields() {
    // The pointers lead into the open dialog's content, so they are used at once and fetched again
    // after a wait. With no dialog the list is empty, which lets callers wait on its size.
    std::vector<const common::FieldNode*> out;
    if (dialogs().top() == nullptr) return out;
    common::visit_nodes(dialogs().top()->body(), [&](const common::Node& node) {
      if (const auto* field = std::get_if<common::FieldNode>(&node.v)) out.push_back(field);
    });
    return out;
  }
  // The same walk for any other kind of node, such as chips and drop-downs; T must be one of the
  // alternatives a node can hold.
  template <class T>
  std::vector<const T*> nodes() {
    std::vector<const T*> out;
    if (dialogs().top() == nullptr) return out;
    common::visit_nodes(dialogs().top()->body(), [&](const common::Node& node) {
      if (const auto* n = std::get_if<T>(&node.v)) out.push_back(n);
    });
    return out;
  }
  // Runs the menu's entry of this (untranslated) label; the menu is the caller's.
  static bool trigger(QMenu* menu, const QString& label) {
    // The action is run without showing the menu. If its handler opens a modal dialog, this
    // returns only after that dialog has closed, which the colour step has to allow for.
    for (QAction* action : menu->actions()) {
      if (action->text() == label) {
        action->trigger();
        return true;
      }
    }
    return false;
  }
  // The colour at the middle of the chip's dot; 0 when the book shows no such chip.
  static QRgb chip_colour(desktop::pages::AddressBookPageView* page, const std::string& tag) {
    // rgba() packs the colour as 0xAARRGGBB, the same layout as the tags' stored numbers, so the
    // office chip compares directly with 0xFF2196F3. Pixel (6, 6) is the middle of the 12 by 12
    // icon, away from the dot's smoothed edge.
    for (int i = 0; i < page->tagList()->count(); ++i) {
      QListWidgetItem* item = page->tagList()->item(i);
      if (item->text().toStdString() != tag) continue;
      const QImage dot = item->icon().pixmap(QSize(12, 12)).toImage();
      return dot.isNull() ? 0 : dot.pixelColor(6, 6).rgba();
    }
    return 0;
  }
  // The "Untagged" entry counts as a chip, so a book with two tags gives three names, in the order
  // of the list.
  std::vector<std::string> chips(desktop::pages::AddressBookPageView* page) {
    std::vector<std::string> out;
    for (int i = 0; i < page->tagList()->count(); ++i) out.push_back(page->tagList()->item(i)->text().toStdString());
    return out;
  }

  // Members are destroyed in reverse order, so the temporary home and the server's directory,
  // declared first, outlast the process and the windows that use them.
  velmora::testing::TempHome home;
  velmora::testing::TempDir server_dir;
  std::string port_file, base;
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
  std::unique_ptr<bridge::testing::Backdoor> backdoor;
  std::unique_ptr<ui_engine::ManagedWindow> window;
  ui_engine::EngineView* view = nullptr;
  std::unique_ptr<ui_engine::MultiWindowHost> host;
  Launcher* launcher = nullptr;
  AppNeighbours* neighbours = nullptr;
  // Finds again the widgets a test holds: a rebuilt home makes its pages anew.
  std::function<bool()> relocate;
};

// The steps build on one another. Cards go 3, 4 after "Add ID", 2 after the deletion; chips go 3,
// 5 after "Add Tag", still 5 after the rename, 4 after the delete. Moving or dropping a step
// changes the numbers the later ones expect.
TEST_F(HomeAccountServerTest, TheAddressBookTabShowsTheServersBooksAndSendsWhatAPersonDoesInIt) {
  log_in();
  if (HasFatalFailure()) return;
  models::AccountModels& accounts = *neighbours->accounts();
  models::PeerTabModel* tabs = neighbours->peerTabModel();
  ASSERT_NE(tabs, nullptr);
  tabs->setCurrentTab(static_cast<int>(models::PeerTabIndex::ab));
  // The page is made again when the window's home is rebuilt (the login does): it is looked up each time.
  desktop::pages::AddressBookPageView* page = nullptr;
  desktop::pages::PeersView* peers = nullptr;
  // Writes the current widgets into `page` and `peers`, and succeeds only once the page shows its
  // body, so that its list and chips can be used.
  auto found = [&] {
    desktop::pages::PeerTabsView* tabs_view = area();
    page = tabs_view ? tabs_view->findChild<desktop::pages::AddressBookPageView*>(QStringLiteral("AddressBook")) : nullptr;
    peers = page ? peers_view_in(page) : nullptr;
    return page != nullptr && peers != nullptr && page->content() == desktop::pages::AddressBookContent::body;
  };
  ASSERT_TRUE(settle_until(found));
  // From here on each settle_until runs this first, so the two pointers are fresh when a wait
  // succeeds. The first wait had to call it directly.
  relocate = found;

  // The personal book: its three peers, its tags as chips in their colours.
  ASSERT_TRUE(settle_until([&] { return peers->itemModel()->rowCount() == 3; })) << peers->itemModel()->rowCount();
  EXPECT_EQ(chips(page), (std::vector<std::string>{tr("Untagged"), "office", "servers"}));
  EXPECT_EQ(chip_colour(page, "office"), 0xFF2196F3u) << "the chip's dot takes the tag's colour";
  EXPECT_EQ(chip_colour(page, "servers"), 0xFFE91E63u);
  EXPECT_EQ(accounts.books().current().tagColors.get().at("servers"), 0xFFE91E63);
  refresh_spins_with_the_pull([&] { return accounts.books().current().loading.get(); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settle_until(found));
  const auto key_peer = accounts.books().find("111111111");
  ASSERT_TRUE(key_peer.has_value());
  EXPECT_EQ(key_peer->hash, "stored-hash") << "the book's stored key reaches the card";
  {
    auto* delegate = dynamic_cast<desktop::pages::PeerCardDelegate*>(peers->listView()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    for (int row = 0; row < peers->itemModel()->rowCount(); ++row) {
      // Peer 222222222 does carry a password of its own in the seeded state, so the absence of a
      // mark here depends on the kind of book and not just on missing passwords.
      EXPECT_FALSE(delegate->showsPasswordMark(peers->itemModel()->index(row))) << "no key mark in the personal book";
    }
  }

  // The book selector lists the books: personal first, then the shared ones by lower case.
  {
    // The menu belongs to the test, and the block ends its life before the next wait can rebuild
    // the page it came from.
    std::unique_ptr<QMenu> menu(page->bookMenu());
    std::vector<std::string> names;
    for (QAction* action : menu->actions()) {
      if (!action->text().isEmpty() && !action->isSeparator()) names.push_back(action->text().toStdString());
    }
    // The seeded names tell the two orders apart: compared by bytes, "Team" would come before
    // "ops", because capitals sort first.
    EXPECT_EQ(names, (std::vector<std::string>{tr("My address book"), "ops", "Team"}));
    // A read-only shared book shows its owner and the read right, and no chip menu.
    ASSERT_TRUE(trigger(menu.get(), QStringLiteral("Team")));
  }
  // The name alone is not enough: the cards of the former book could still be listed. Two rows are
  // the two peers of "Team".
  ASSERT_TRUE(settle_until([&] {
    return accounts.books().currentName.get() == "Team" && peers->itemModel()->rowCount() == 2;
  }));
  // The shared book's key mark: on the card of the peer it holds a password of, on no other.
  {
    auto* delegate = dynamic_cast<desktop::pages::PeerCardDelegate*>(peers->listView()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    std::map<std::string, bool> marked;
    for (int row = 0; row < peers->itemModel()->rowCount(); ++row) {
      // Rows and entries of peers() share their index. Collecting by id leaves the order of the
      // cards out of the comparison.
      marked[peers->itemModel()->peers()[static_cast<std::size_t>(row)].id] =
          delegate->showsPasswordMark(peers->itemModel()->index(row));
    }
    EXPECT_EQ(marked, (std::map<std::string, bool>{{"444444444", true}, {"454545454", false}}));
  }
  EXPECT_NE(page->permissionStrip()->findChild<QLabel*>(QStringLiteral("perm_visibility")), nullptr);
  EXPECT_NE(page->permissionStrip()->findChild<QLabel*>(QStringLiteral("perm_person")), nullptr);
  EXPECT_EQ(page->tagMenu("office"), nullptr);
  {
    std::unique_ptr<QMenu> menu(page->bookMenu());
    ASSERT_TRUE(trigger(menu.get(), QStringLiteral("ops")));
  }
  ASSERT_TRUE(settle_until([&] { return accounts.books().currentName.get() == "ops"; }));
  ASSERT_TRUE(settle_until([&] {
    return page->permissionStrip()->findChild<QLabel*>(QStringLiteral("perm_security")) != nullptr;
  })) << "full control";
  {
    std::unique_ptr<QMenu> menu(page->bookMenu());
    ASSERT_TRUE(trigger(menu.get(), QString::fromStdString(tr("My address book"))));
  }
  // The later edits are expected under pg-e2e, so the personal book must be current again, with
  // its cards back, before they start.
  ASSERT_TRUE(settle_until([&] {
    return accounts.books().current().isPersonal() && peers->itemModel()->rowCount() == 3;
  }));
  // Where the chosen book is kept.
  ASSERT_TRUE(settle_until([&] { return !requests("POST", "/api/ab/peers").empty(); }));

  // "Add ID" from the tags' menu: the id stored without its spaces.
  {
    std::unique_ptr<QMenu> menu(page->tagHeaderMenu());
    ASSERT_TRUE(trigger(menu.get(), QString::fromStdString(tr("Add ID"))));
  }
  // Only the first two fields, id and alias, are used; the dialog may hold more.
  ASSERT_TRUE(settle_until([&] { return fields().size() >= 2; }));
  fields()[0]->controller->setText("777 888 999");
  fields()[1]->controller->setText("Spare box");
  press("OK");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settle_until([&] { return requests("POST", "/api/ab/peer/add/pg-e2e").size() == 1; }));
  {
    const json added = requests("POST", "/api/ab/peer/add/pg-e2e")[0]["json"];
    EXPECT_EQ(added["id"], "777888999");
    EXPECT_EQ(added["alias"], "Spare box");
  }
  ASSERT_TRUE(settle_until([&] { return peers->itemModel()->rowCount() == 4; })) << "the book is read again";

  // "Add Tag": two names in one text.
  {
    std::unique_ptr<QMenu> menu(page->tagHeaderMenu());
    ASSERT_TRUE(trigger(menu.get(), QString::fromStdString(tr("Add Tag"))));
  }
  // Exactly one field, and not "at least one": the earlier dialog had two or more, so it cannot
  // satisfy this wait if it is still on top.
  ASSERT_TRUE(settle_until([&] { return fields().size() == 1; }));
  fields()[0]->controller->setText("lab, spare");
  press("OK");
  if (HasFatalFailure()) return;
  // The text is split at the comma and each name goes out in a request of its own. They are
  // gathered in a set because their order does not matter.
  ASSERT_TRUE(settle_until([&] { return requests("POST", "/api/ab/tag/add/pg-e2e").size() == 2; }));
  {
    std::set<std::string> names;
    for (const json& entry : requests("POST", "/api/ab/tag/add/pg-e2e")) names.insert(entry["json"]["name"]);
    EXPECT_EQ(names, (std::set<std::string>{"lab", "spare"}));
  }
  // Untagged, office, servers, lab and spare.
  ASSERT_TRUE(settle_until([&] { return chips(page).size() == 5; }));

  // A chip's menu: rename, colour, delete.
  {
    std::unique_ptr<QMenu> menu(page->tagMenu("spare"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(trigger(menu.get(), QString::fromStdString(tr("Rename"))));
  }
  ASSERT_TRUE(settle_until([&] { return fields().size() == 1; }));
  fields()[0]->controller->setText("reserve");
  press("OK");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settle_until([&] { return requests("PUT", "/api/ab/tag/rename/pg-e2e").size() == 1; }));
  EXPECT_EQ(requests("PUT", "/api/ab/tag/rename/pg-e2e")[0]["json"], (json{{"old", "spare"}, {"new", "reserve"}}));
  // The request in the log does not mean that the page has changed yet; the delete step below
  // needs the chip under its new name.
  ASSERT_TRUE(settle_until([&] {
    const auto shown = chips(page);
    return std::find(shown.begin(), shown.end(), "reserve") != shown.end();
  }));

  // The colour dialog is modal: it is answered as it opens.
  QTimer answer;
  int answered = 0;
  // The dialog runs its own event loop inside trigger(), so nothing after that call can answer it;
  // a timer still fires in that loop. Ticks before the dialog opens find no modal widget and do
  // nothing.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* picker = qobject_cast<QColorDialog*>(QApplication::activeModalWidget())) {
      picker->setCurrentColor(QColor(0x12, 0x34, 0x56));
      picker->accept();
      ++answered;
    }
  });
  answer.start(10);
  {
    std::unique_ptr<QMenu> menu(page->tagMenu("office"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(trigger(menu.get(), QString::fromStdString(tr("Change Color"))));
  }
  answer.stop();
  // Exactly one answer shows that the dialog opened, and that it opened once. With no dialog,
  // trigger() would return and leave 0.
  EXPECT_EQ(answered, 1);
  ASSERT_TRUE(settle_until([&] { return requests("PUT", "/api/ab/tag/update/pg-e2e").size() == 1; }));
  // The picked parts 0x12, 0x34 and 0x56 are sent with full opacity in front: 0xFF123456.
  EXPECT_EQ(requests("PUT", "/api/ab/tag/update/pg-e2e")[0]["json"],
            (json{{"name", "office"}, {"color", 0xFF123456}}));
  ASSERT_TRUE(settle_until([&] {
    return chip_colour(page, "office") == 0xFF123456u;
  })) << "the chip shows the new colour";

  {
    std::unique_ptr<QMenu> menu(page->tagMenu("reserve"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(trigger(menu.get(), QString::fromStdString(tr("Delete"))));
  }
  // No dialog is answered here: deleting a tag follows directly from the menu entry, unlike the
  // deletion of cards further down. The body is a list of names even for one tag.
  ASSERT_TRUE(settle_until([&] { return requests("DELETE", "/api/ab/tag/pg-e2e").size() == 1; }));
  EXPECT_EQ(requests("DELETE", "/api/ab/tag/pg-e2e")[0]["json"], json::array({"reserve"}));
  ASSERT_TRUE(settle_until([&] { return chips(page).size() == 4; }));

  // A chip tapped filters the cards; tapped again, all are back.
  const auto lab_row = [&] {
    // The row is worked out at each tap, because the position of "lab" depends on how the chips
    // are ordered at that moment.
    const auto shown = chips(page);
    return static_cast<int>(std::find(shown.begin(), shown.end(), "lab") - shown.begin());
  };
  page->tapTag(lab_row());  // no card carries it yet
  ASSERT_TRUE(settle_until([&] { return peers->itemModel()->rowCount() == 0; }));
  page->tapTag(lab_row());
  ASSERT_TRUE(settle_until([&] { return peers->itemModel()->rowCount() == 4; }));

  // The selection bar: every card chosen, their tags set to "lab" in one dialog, each peer updated.
  auto find_tool = [&](const char* name) { return area()->findChild<QToolButton*>(QString::fromLatin1(name)); };
  ASSERT_TRUE(settle_until([&] { return find_tool("peerSelect") != nullptr; }));
  find_tool("peerSelect")->click();
  ASSERT_TRUE(settle_until([&] { return find_tool("selectAll") != nullptr; }));
  find_tool("selectAll")->click();
  // Four are the three seeded cards and the one added by "Add ID".
  ASSERT_EQ(tabs->selectedPeers().size(), 4u);
  ASSERT_TRUE(settle_until([&] { return find_tool("selectionEditTags") != nullptr; }));
  find_tool("selectionEditTags")->click();
  ASSERT_TRUE(settle_until([&] { return !nodes<common::ChipNode>().empty(); }));
  for (const common::ChipNode* chip : nodes<common::ChipNode>()) {
    if (chip->label == "lab") {
      // Copied for the same reason as in press(). The loop also stops after the tap, since the
      // dialog may rebuild its nodes and leave the remaining pointers stale.
      auto tap = chip->on_tap;
      tap();
      break;
    }
  }
  press("OK");
  if (HasFatalFailure()) return;
  // Other edits of a peer may use this address too, so the wait asks for at least four and the
  // loop skips entries without "tags".
  ASSERT_TRUE(settle_until([&] { return requests("PUT", "/api/ab/peer/update/pg-e2e").size() >= 4; }));
  {
    std::set<std::string> ids;
    for (const json& entry : requests("PUT", "/api/ab/peer/update/pg-e2e")) {
      if (entry["json"].contains("tags")) {
        // The new list replaces the old one: 222222222 had "office" and "servers" and must end
        // with "lab" alone.
        EXPECT_EQ(entry["json"]["tags"], json::array({"lab"})) << entry["body"];
        ids.insert(entry["json"]["id"]);
      }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"111111111", "222222222", "333333333", "777888999"}));
  }
  ASSERT_TRUE(settle_until([&] { return !tabs->multiSelectionMode(); })) << "the mode ends after the edit";

  // Two cards copied to the writable shared book.
  find_tool("peerSelect")->click();
  ASSERT_TRUE(settle_until([&] { return tabs->multiSelectionMode(); }));
  tabs->select(peers->itemModel()->peers()[0]);
  tabs->select(peers->itemModel()->peers()[1]);
  // The ids are noted before the dialog opens, because the model may be read again and reordered
  // by the time the requests are compared.
  const std::set<std::string> copied{peers->itemModel()->peers()[0].id, peers->itemModel()->peers()[1].id};
  ASSERT_TRUE(settle_until([&] { return find_tool("selectionAddToBook") != nullptr; }));
  find_tool("selectionAddToBook")->click();
  ASSERT_TRUE(settle_until([&] { return !nodes<common::DropdownNode>().empty(); }));
  {
    const common::DropdownNode* books = nodes<common::DropdownNode>()[0];
    bool offered = false;
    for (const auto& [label, value] : books->entries) offered |= value == "ops";
    ASSERT_TRUE(offered) << "the writable shared book is offered";
    // The choice is made through the drop-down's callback, copied first as in press(), and takes
    // the entry's value, not its label.
    auto change = books->on_changed;
    change("ops");
  }
  press("OK");
  if (HasFatalFailure()) return;
  // Copying sends one request per card, whereas the deletion below names its cards in a single
  // request.
  ASSERT_TRUE(settle_until([&] { return requests("POST", "/api/ab/peer/add/ops-guid").size() == 2; }));
  {
    std::set<std::string> ids;
    for (const json& entry : requests("POST", "/api/ab/peer/add/ops-guid")) ids.insert(entry["json"]["id"]);
    EXPECT_EQ(ids, copied);
  }
  // The deletion must start from a fresh selection: its request is compared with exactly two ids,
  // so the copied cards may not still be selected.
  if (tabs->multiSelectionMode()) tabs->setMultiSelectionMode(false);

  // Two cards deleted from the book after the question: one request naming both.
  find_tool("peerSelect")->click();
  ASSERT_TRUE(settle_until([&] { return tabs->multiSelectionMode(); }));
  // Rows 2 and 3 exist because copying left the personal book at four cards.
  tabs->select(peers->itemModel()->peers()[2]);
  tabs->select(peers->itemModel()->peers()[3]);
  const std::set<std::string> deleted{peers->itemModel()->peers()[2].id, peers->itemModel()->peers()[3].id};
  ASSERT_TRUE(settle_until([&] { return find_tool("selectionDelete") != nullptr; }));
  find_tool("selectionDelete")->click();
  press("OK");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settle_until([&] { return requests("DELETE", "/api/ab/peer/pg-e2e").size() == 1; }));
  {
    std::set<std::string> ids;
    const json named = requests("DELETE", "/api/ab/peer/pg-e2e")[0]["json"];
    for (const json& id : named) ids.insert(id.get<std::string>());
    EXPECT_EQ(ids, deleted);
  }
  // Four cards less two: the model has to follow the server, not just send the request.
  ASSERT_TRUE(settle_until([&] { return peers->itemModel()->rowCount() == 2; }));
}

TEST_F(HomeAccountServerTest, TheGroupTabListsTheServersUsersAndFiltersTheirDevices) {
  log_in();
  if (HasFatalFailure()) return;
  models::PeerTabModel* tabs = neighbours->peerTabModel();
  tabs->setCurrentTab(static_cast<int>(models::PeerTabIndex::group));
  desktop::pages::GroupBodyView* body = nullptr;
  desktop::pages::PeersView* devices = nullptr;
  // Each lookup passes a null on, so a page that is only partly built counts as not found. This
  // also keeps `body` and `devices` current through `relocate`.
  auto found = [&] {
    desktop::pages::PeerTabsView* tabs_view = area();
    auto* group = tabs_view ? tabs_view->findChild<desktop::pages::GroupPageView*>(QStringLiteral("MyGroup")) : nullptr;
    body = group ? group->findChild<desktop::pages::GroupBodyView*>(QStringLiteral("groupBody")) : nullptr;
    devices = body ? peers_view_in(body) : nullptr;
    return devices != nullptr;
  };
  ASSERT_TRUE(settle_until(found));
  relocate = found;
  ASSERT_TRUE(settle_until([&] { return devices->itemModel()->rowCount() == 3; }))
      << devices->itemModel()->rowCount();
  refresh_spins_with_the_pull([&] { return neighbours->accounts()->groups().groupLoading.get(); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settle_until(found));
  // Still three after the forced pull: the devices read again replace the earlier ones instead of
  // adding to them.
  ASSERT_TRUE(settle_until([&] { return devices->itemModel()->rowCount() == 3; }));

  // Rows: the device group, then the users; equal display names tell their accounts; the account is "Me".
  std::vector<std::string> groups, users, mine;
  // "Ada L." is the only one of that name and stays plain, while both users called "Alex" get
  // their account added. `me` follows the login as ada.
  for (const desktop::pages::AccessibleItem& item : body->items()) {
    (item.deviceGroup ? groups : users).push_back(item.label);
    if (item.me) mine.push_back(item.label);
  }
  EXPECT_EQ(groups, std::vector<std::string>{"Lab"});
  EXPECT_EQ(users, (std::vector<std::string>{"Ada L.", "Alex (@alex1)", "Alex (@alex2)"}));
  EXPECT_EQ(mine, std::vector<std::string>{"Ada L."});
  EXPECT_EQ(body->findChildren<QWidget*>(QStringLiteral("meBadge")).size(), 1);
  std::vector<std::string> row_texts;
  // The check above reads the list's data; this one reads the labels really built for the rows.
  for (QLabel* label : body->itemList()->findChildren<QLabel*>(QStringLiteral("itemLabel"))) {
    row_texts.push_back(label->text().toStdString());
  }
  // Sorted because the order in which findChildren returns widgets need not be the order of the
  // rows.
  std::sort(row_texts.begin(), row_texts.end());
  EXPECT_EQ(row_texts, (std::vector<std::string>{"Ada L.", "Alex (@alex1)", "Alex (@alex2)", "Lab"}));

  // A click on a user shows that user's devices; on the device group, its devices.
  auto row_of = [&](const std::string& name) {
    // Matches the account or group name, not the shown label: "alex1" finds the row that reads
    // "Alex (@alex1)".
    for (std::size_t i = 0; i < body->items().size(); ++i) {
      if (body->items()[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  body->clickItem(row_of("alex1"));
  ASSERT_TRUE(settle_until([&] { return devices->itemModel()->rowCount() == 1; }));
  EXPECT_EQ(devices->itemModel()->peers()[0].id, "111111111");
  // The group replaces the chosen user and does not narrow it further: 111111111 is both alex1's
  // and in "Lab", so a combined filter would still show one row. Device 555555555 has no group and
  // stays out.
  body->clickItem(row_of("Lab"));
  ASSERT_TRUE(settle_until([&] { return devices->itemModel()->rowCount() == 2; }));
  std::set<std::string> in_lab;
  for (const auto& peer : devices->itemModel()->peers()) in_lab.insert(peer.id);
  EXPECT_EQ(in_lab, (std::set<std::string>{"111111111", "666666666"}));
  body->clickItem(row_of("Lab"));
  ASSERT_TRUE(settle_until([&] { return devices->itemModel()->rowCount() == 3; })) << "a second click clears it";
  // Only presence is checked, since the login and the refresh may each read these lists.
  EXPECT_FALSE(requests("GET", "/api/device-group/accessible").empty());
  EXPECT_FALSE(requests("GET", "/api/users").empty());
}

}  // namespace
}  // namespace velmora::ui::main
