// The connection-manager window (`--cm`) against the stand-in core, whose backdoor plays the remote side: one tab
// per incoming connection, accept, cancel and disconnect through the click guard (a click while the remote side's
// input is fresh is dropped), permission toggles, chat both ways, voice calls, and the close of the last ended
// connection that ends the process. The core's call log is the witness of what the window asked.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/connection_manager_page.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using desktop::pages::CmConnectionCard;
using desktop::pages::ConnectionManagerPage;
using nlohmann::json;
using ui_engine::EngineView;
using ui_engine::ManagedWindow;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

class CmPlatform final : public models::PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override { return std::string("/tmp/velmora-docs"); }
  std::string computer_name() override { return "test-host"; }
  std::optional<std::string> system_guid() override { return std::string("GUID-CM"); }
  std::string locale_name() override { return "en_US"; }
};

// Every show and hide of the manager's window, with its layer at that moment.
class ShowsAndHides final : public QObject {
 public:
  struct Change {
    bool shown = false;
    bool on_top = false;
    bool operator==(const Change&) const = default;
    friend void PrintTo(const Change& change, std::ostream* out) {
      *out << (change.shown ? "shown" : "hidden") << (change.on_top ? " on top" : "");
    }
  };
  std::vector<Change> changes;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
      changes.push_back({event->type() == QEvent::Show, static_cast<ManagedWindow*>(watched)->always_on_top()});
    }
    return false;
  }
};

class CmWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    QApplication::setQuitOnLastWindowClosed(false);
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<bridge::testing::Backdoor>();
    backdoor->parlane_test_reset();
    // The standard card; the product card's test names the product.
    backdoor->parlane_test_set_app_name("Parlane");
  }
  void TearDown() override {
    window.reset();
    backdoor->parlane_test_flush(5000);
  }
  void launch() {
    window = std::make_unique<ManagedWindow>();
    window->installEventFilter(&shows_and_hides);
    window->setCentralWidget(view = new EngineView([](EngineView&, const std::vector<std::string>&) {}, {}, window.get()));
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    view->messenger().set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                                  [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                                    if (call.method == "terminate") ++terminates;
                                    reply.success();
                                  });
    LauncherEnvironment env = default_launcher_environment();
    env.exit_process = [](int) {};
    env.platform_info = std::make_shared<CmPlatform>();
    launcher = &view->ui().make_global<Launcher>(*view, std::move(env));
    launcher->main({"--cm"});
    ASSERT_TRUE(settle_until([&] { return launcher->root() != nullptr && launcher->root()->home() != nullptr; }));
    page = dynamic_cast<ConnectionManagerPage*>(launcher->root()->home());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->tabs(), nullptr) << "the window has the global session object's server model";
  }
  bool settle_until(const std::function<bool()>& done) {
    return spin_until([&] {
      backdoor->parlane_test_flush(20);
      return done();
    }, std::chrono::milliseconds(8000));
  }
  void settle_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      backdoor->parlane_test_flush(10);
      QApplication::processEvents();
    }
  }
  void add_client(int64_t id, const json& fields = json::object()) {
    json record{{"id", id}, {"name", "ada" + std::to_string(id)}, {"peer_id", "55500" + std::to_string(id)}};
    for (const auto& [key, value] : fields.items()) record[key] = value;
    ASSERT_TRUE(backdoor->parlane_test_add_cm_client(record.dump().c_str()));
    ASSERT_TRUE(settle_until([&] { return server().findClient(id) != nullptr && card(id) != nullptr; }));
    settle_for(20);  // a rebuilt card shows its new content after the event
  }
  bool command(const json& c) { return backdoor->parlane_test_cm(c.dump().c_str()); }
  models::ServerModel& server() { return view->ui().registry().find<models::FFI>()->serverModel(); }
  models::ChatModel& chat() { return view->ui().registry().find<models::FFI>()->chatModel(); }
  CmConnectionCard* card(int64_t id) {
    return page->findChild<CmConnectionCard*>(QStringLiteral("cmCard%1").arg(id));
  }
  // The button of a card as it is now (cards rebuild on every change, so look it up each time).
  template <class W = QPushButton>
  W* control(int64_t id, const char* name) {
    CmConnectionCard* c = card(id);
    if (c == nullptr) return nullptr;
    for (W* w : c->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(c)) return w;
    }
    return nullptr;
  }
  std::size_t calls(const char* fn) { return backdoor->calls_of(fn).size(); }

  velmora::testing::TempHome home;
  std::unique_ptr<bridge::testing::Backdoor> backdoor;
  ShowsAndHides shows_and_hides;
  std::unique_ptr<ManagedWindow> window;
  EngineView* view = nullptr;
  Launcher* launcher = nullptr;
  ConnectionManagerPage* page = nullptr;
  int terminates = 0;
};

TEST_F(CmWindowTest, EachConnectionGetsATabAndAcceptGoesThroughTheClickGuardOnce) {
  launch();
  add_client(7);
  add_client(8, {{"name", "<b>bob</b>"}});
  ASSERT_EQ(page->tabs()->length(), 2);
  EXPECT_EQ(page->tabs()->state().tabs[0].key, "7");
  EXPECT_EQ(page->tabs()->state().tabs[1].label, "<b>bob</b>");
  // A name from the other side is drawn as it is, never as markup.
  ASSERT_TRUE(settle_until([&] { return control<QLabel>(8, "cmName") != nullptr; }));
  auto* name = control<QLabel>(8, "cmName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(name->text(), QStringLiteral("<b>bob</b>"));
  ASSERT_NE(control<QLabel>(8, "cmInitial"), nullptr);
  EXPECT_EQ(control<QLabel>(8, "cmInitial")->text(), QStringLiteral("<"));

  // The remote side's input is fresh: the click is dropped.
  ASSERT_TRUE(command({{"remote_input_now", true}}));
  QPushButton* accept = control(7, "cmAccept");
  ASSERT_NE(accept, nullptr);
  accept->click();
  ASSERT_TRUE(settle_until([&] { return calls("cm_get_click_time") == 1; }));
  settle_for(200);
  EXPECT_EQ(calls("cm_login_res"), 0u);
  EXPECT_FALSE(server().findClient(7)->authorized);

  // Long after the remote side's last input: one answer, and the card turns to the connected panel.
  backdoor->script("cm_get_click_time", json{{"result", 1.0}, {"times", 1}});
  control(7, "cmAccept")->click();
  ASSERT_TRUE(settle_until([&] { return calls("cm_login_res") == 1; }));
  json answer = backdoor->calls_of("cm_login_res")[0]["args"];
  EXPECT_EQ(answer["connId"], 7);
  EXPECT_EQ(answer["res"], true);
  ASSERT_TRUE(settle_until([&] { return control(7, "cmDisconnect") != nullptr; }));
  EXPECT_EQ(control(7, "cmAccept"), nullptr);
  settle_for(200);
  EXPECT_EQ(calls("cm_login_res"), 1u);
}

TEST_F(CmWindowTest, CancelPermissionsAndDisconnectAreAskedOfTheCore) {
  launch();
  add_client(1, {{"authorized", true}, {"keyboard", true}});
  add_client(2);
  backdoor->script("cm_get_click_time", json{{"result", 1.0}});

  // Keyboard on: the tile says so, and a tap switches it off in the core and on the card at once.
  auto* keyboard = control<QToolButton>(1, "cmPermission_keyboard");
  ASSERT_NE(keyboard, nullptr);
  EXPECT_EQ(keyboard->toolTip(), QStringLiteral("Enable keyboard/mouse: ON"));
  keyboard->click();
  ASSERT_TRUE(settle_until([&] { return calls("cm_switch_permission") == 1; }));
  json args = backdoor->calls_of("cm_switch_permission")[0]["args"];
  EXPECT_EQ(args["connId"], 1);
  EXPECT_EQ(args["name"], "keyboard");
  EXPECT_EQ(args["enabled"], false);
  ASSERT_TRUE(settle_until([&] {
    auto* now = control<QToolButton>(1, "cmPermission_keyboard");
    return now != nullptr && now->toolTip() == QStringLiteral("Enable keyboard/mouse: OFF");
  }));

  // Cancel of a waiting request: refused in the core, its tab goes.
  control(2, "cmCancel")->click();
  ASSERT_TRUE(settle_until([&] { return calls("cm_login_res") == 1 && page->tabs()->length() == 1; }));
  EXPECT_EQ(backdoor->calls_of("cm_login_res")[0]["args"]["res"], false);

  // Disconnect: the core ends it, the card shows only Close.
  control(1, "cmDisconnect")->click();
  ASSERT_TRUE(settle_until([&] { return control(1, "cmClose") != nullptr; }));
  EXPECT_EQ(control(1, "cmDisconnect"), nullptr);
  EXPECT_EQ(control<QWidget>(1, "cmPermissions"), nullptr);
  ASSERT_NE(control<QLabel>(1, "cmStatus"), nullptr);
  EXPECT_EQ(control<QLabel>(1, "cmStatus")->text(), QStringLiteral("Disconnected"));

  // Close on the last ended connection: removed in the core, the count is 0, the window closes and the app ends.
  control(1, "cmClose")->click();
  ASSERT_TRUE(settle_until([&] { return terminates == 1; }));
  EXPECT_EQ(calls("cm_remove_disconnected_connection"), 1u);
  settle_for(100);
  EXPECT_EQ(terminates, 1);
}

TEST_F(CmWindowTest, ChatsOpenTheSidePageAndEnterSendsTheTrimmedText) {
  launch();
  // One fixed moment: the messages share a day even when the test runs across midnight.
  chat().wallClockMs = [] { return int64_t{1798700000000}; };
  add_client(3, {{"authorized", true}});
  add_client(4, {{"authorized", true}});
  ASSERT_TRUE(command({{"chat", {{"id", 3}, {"text", "<i>hello</i>"}}}}));
  ASSERT_TRUE(settle_until([&] { return chat().messages(3).size() == 1; }));
  EXPECT_TRUE(chat().isShowCMSidePage);
  EXPECT_EQ(chat().currentId(), 3);
  EXPECT_EQ(launcher->windowManager()->bounds().width(), 700) << "the side page widens the window";
  ASSERT_NE(page->sidePage(), nullptr);
  // The day's separator, then the message.
  ASSERT_EQ(page->sidePage()->list()->count(), 2);
  EXPECT_EQ(page->sidePage()->list()->item(1)->text(), QStringLiteral("<i>hello</i>"));

  // Later messages of the same day are added below, in order, without redrawing the earlier ones.
  QListWidgetItem* first = page->sidePage()->list()->item(1);
  for (const char* text : {"two", "three"}) ASSERT_TRUE(command({{"chat", {{"id", 3}, {"text", text}}}}));
  ASSERT_TRUE(settle_until([&] { return page->sidePage()->list()->count() == 4; }));
  EXPECT_EQ(page->sidePage()->list()->item(1), first);
  EXPECT_EQ(page->sidePage()->list()->item(3)->text(), QStringLiteral("three"));

  // Typed with Enter: the trimmed text goes to the current client; Shift+Enter only breaks the line.
  page->sidePage()->input()->setPlainText(QStringLiteral("  hi there \n"));
  QKeyEvent shift_enter(QEvent::KeyPress, Qt::Key_Return, Qt::ShiftModifier);
  QApplication::sendEvent(page->sidePage()->input(), &shift_enter);
  EXPECT_FALSE(page->sidePage()->input()->toPlainText().isEmpty());
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(page->sidePage()->input(), &enter);
  EXPECT_TRUE(page->sidePage()->input()->toPlainText().isEmpty());
  ASSERT_TRUE(settle_until([&] {
    char* sent = backdoor->parlane_test_cm_sent_chats(3);
    const json texts = backdoor->take_json(sent);
    return texts == json::array({"hi there"});
  }));

  // A message for the other client while the user types here counts as unread on its tab.
  page->sidePage()->input()->setFocus();
  const bool focused = page->sidePage()->input()->hasFocus();
  ASSERT_TRUE(command({{"chat", {{"id", 4}, {"text", "ping"}}}}));
  ASSERT_TRUE(settle_until([&] { return chat().messages(4).size() == 1; }));
  if (focused) {
    EXPECT_EQ(server().findClient(4)->unreadChatMessageCount, 1);
    // The tab strip keeps its tabs; the badge beside the other client's label shows the count all the same.
    auto* badge = page->findChild<QLabel*>(QStringLiteral("cmUnread_4"));
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(badge->isVisibleTo(page));
    EXPECT_EQ(badge->text(), QStringLiteral("1"));
  } else {
    // Without keyboard focus (no active window on this platform) the window switches to that client instead.
    EXPECT_EQ(page->tabs()->state().selected, 1);
  }
}

TEST_F(CmWindowTest, VoiceCallsCanBeAcceptedAndEnded) {
  launch();
  add_client(5, {{"authorized", true}});
  backdoor->script("cm_get_click_time", json{{"result", 1.0}});
  ASSERT_TRUE(command({{"voice_request", 5}}));
  ASSERT_TRUE(settle_until([&] { return control(5, "cmAcceptVoiceCall") != nullptr; }));
  ASSERT_NE(control(5, "cmDismiss"), nullptr);
  control(5, "cmAcceptVoiceCall")->click();
  ASSERT_TRUE(settle_until([&] { return control(5, "cmStopvoicecall") != nullptr; }));
  EXPECT_EQ(backdoor->calls_of("cm_handle_incoming_voice_call")[0]["args"]["accept"], true);
  EXPECT_NE(control(5, "cmAudioinput"), nullptr);
  control(5, "cmStopvoicecall")->click();
  ASSERT_TRUE(settle_until([&] { return control(5, "cmStopvoicecall") == nullptr; }));
  EXPECT_EQ(calls("cm_close_voice_call"), 1u);
  EXPECT_FALSE(server().findClient(5)->inVoiceCall);
}

TEST_F(CmWindowTest, ARemovedLastConnectionClosesTheWindowAndEndsTheProcess) {
  launch();
  add_client(9, {{"authorized", true}});
  ASSERT_TRUE(command({{"remove", 9}}));
  ASSERT_TRUE(settle_until([&] { return terminates == 1; }));
  EXPECT_EQ(page->tabs()->length(), 0);
}

TEST_F(CmWindowTest, AClientConnectedBeforeTheStartIsShownOnceInTheWindowsOwnLayer) {
  // Its tab asks to bring the window to front while the startup show has still to give the window its options.
  ASSERT_TRUE(backdoor->parlane_test_add_cm_client(
      json{{"id", 4}, {"name", "cy"}, {"peer_id", "444"}, {"authorized", true}}.dump().c_str()));
  launch();
  ASSERT_TRUE(settle_until([&] { return launcher->globals().cmWindowReady && server().findClient(4) != nullptr; }));
  settle_for(300);
  // Shown before that, the window is hidden and shown again when its layer is set: on X it then gets a new window,
  // and one that had the focus is left in front with it while its widgets are inactive.
  using Change = ShowsAndHides::Change;
  EXPECT_EQ(shows_and_hides.changes, (std::vector<Change>{{.shown = true, .on_top = true}}))
      << "the window's shows and hides";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->size(), Launcher::kCmWindowSize);
}

TEST_F(CmWindowTest, TheProductCardFitsTheWindowToWhatItNeedsAndSwitchesThroughItsTiles) {
  backdoor->parlane_test_set_app_name("Velmora");
  launch();
  add_client(3, {{"authorized", true}, {"keyboard", true}, {"name", ""}});
  backdoor->script("cm_get_click_time", json{{"result", 1.0}});
  // Widgets without their own meta-object are looked up by name.
  auto* header = dynamic_cast<desktop::widgets::VelmoraSessionHeader*>(
      card(3)->findChild<QWidget*>(QStringLiteral("velmoraSessionHeader")));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->nameText(), QString::fromUtf8("远程电脑"));
  EXPECT_TRUE(header->statusText().startsWith(QString::fromUtf8("Connected · 00:00:"))) << header->statusText().toStdString();
  EXPECT_EQ(control<QLabel>(3, "cmName"), nullptr) << "the product header replaces the standard one";
  EXPECT_EQ(control(3, "cmPermission_restart"), nullptr);
  EXPECT_EQ(control(3, "cmPermission_recording"), nullptr);

  // The window takes the height the card needs: the card's viewport ends equal to its wanted height.
  auto layout_of = [&] {
    return dynamic_cast<desktop::widgets::VelmoraConnectionManagerLayout*>(
        card(3)->findChild<QWidget*>(QStringLiteral("velmoraConnectionManagerLayout")));
  };
  ASSERT_TRUE(settle_until([&] {
    auto* layout = layout_of();
    if (layout == nullptr || !layout->state().lastReport) return false;
    const auto [wanted, available] = *layout->state().lastReport;
    return std::abs(wanted - available) < 1;
  })) << "wanted " << (layout_of() && layout_of()->state().lastReport ? layout_of()->state().lastReport->first : -1)
      << " available " << (layout_of() && layout_of()->state().lastReport ? layout_of()->state().lastReport->second : -1);
  EXPECT_NE(window->height(), desktop::pages::kCmHeight);

  QPushButton* keyboard = control(3, "cmPermission_keyboard");
  ASSERT_NE(keyboard, nullptr);
  EXPECT_TRUE(keyboard->isChecked());
  keyboard->click();
  ASSERT_TRUE(settle_until([&] { return calls("cm_switch_permission") == 1; }));
  EXPECT_EQ(backdoor->calls_of("cm_switch_permission")[0]["args"]["enabled"], false);
  ASSERT_TRUE(settle_until([&] {
    QPushButton* now = control(3, "cmPermission_keyboard");
    return now != nullptr && !now->isChecked();
  }));

  // Disconnected: no board, and the card shrinks the window again.
  control(3, "cmDisconnect")->click();
  ASSERT_TRUE(settle_until([&] { return control(3, "cmClose") != nullptr; }));
  EXPECT_EQ(card(3)->findChild<QWidget*>(QStringLiteral("velmoraPermissionBoard")), nullptr);
  ASSERT_TRUE(settle_until([&] {
    auto* layout = layout_of();
    return layout != nullptr && layout->state().lastReport &&
           std::abs(layout->state().lastReport->first - layout->state().lastReport->second) < 1;
  }));
}

}  // namespace
}  // namespace velmora::ui::main
