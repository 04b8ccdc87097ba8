// The screens menu: what it shows for a session's facts (rows, the close target and its fallback, the buttons and
// the information line), and the menu offscreen against the stand-in core's product Mac: a screen added and then
// closed after its confirmation, shown at the index the peer answers, and a peer that never answers, which leaves
// the timeout's text after 22 s on the manual clock and exactly one withdrawal on the wire.

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/desktop/widgets/velmora_audio_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/models/ffi_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Tests the screens and audio menus from the inside out: hand-made facts go through the look
// functions first, then real menus run on a session, alone and inside the product toolbar. A
// button press puts a JSON request into the core's call log, settle() lets the reply reach the
// model, and drive() moves the clock on for timeouts, so the order of press, settle and check
// matters. This helper builds one row's facts, with the owned flag ahead of the size so that most
// calls can leave the size out.
VelmoraScreenChoice choice(int index, int64_t id, bool owned, int64_t w = 1920, int64_t h = 1080) {
  return {index, id, w, h, owned};
}

TEST(VelmoraScreenMenuLook, RowsButtonsAndTheInformationLineFollowTheSession) {
  // Every case gets both flags, so a false management result comes from the platform and not from
  // a missing flag, and the workspace entry is expected throughout.
  const models::Json managed = {{"velmora_display_management", 1}, {"velmora_workspace", 1}};
  struct Case {
    const char* what;
    ScreenMenuFacts facts;
    bool management, add, close;
    std::string confirmation, info;
  };
  // The defaults describe an idle session that may modify screens and has no close awaiting
  // confirmation; a case names only what differs from that.
  auto facts = [&](std::vector<VelmoraScreenChoice> choices, int current, std::string platform, bool busy = false,
                   bool canModify = true, std::optional<int64_t> closing = std::nullopt) {
    ScreenMenuFacts f;
    f.choices = std::move(choices);
    f.currentDisplay = current;
    f.platform = std::move(platform);
    f.platformAdditions = managed;
    f.busy = busy;
    f.canModify = canModify;
    // Holds a display id, not a row index. In the last case closing is 2, the id of the row at
    // index 1, so the question names screen 2; read as an index it would name screen 3.
    f.closing = closing;
    return f;
  };
  // The cases change one condition at a time. A current display of -1 stands for all screens
  // shown, which leaves no single screen to close. Closing needs a current screen that is owned,
  // permission to modify and no running operation; an unowned current screen disables the button
  // without any information line.
  const std::vector<Case> cases = {
      {"one screen: nothing to close", facts({choice(0, 1, false)}, 0, "Mac OS"), true, true, false, "",
       "这是唯一可用屏幕，暂不能关闭。"},
      {"all screens shown", facts({choice(0, 1, false), choice(1, 2, true)}, -1, "Mac OS"), true, true, false, "",
       "先选择一块虚拟屏，即可关闭。"},
      {"the current screen was added", facts({choice(0, 1, false), choice(1, 2, true)}, 1, "Windows"), true, true,
       true, "", ""},
      {"a screen not in the owned list", facts({choice(0, 1, false), choice(1, 2, false)}, 1, "Mac OS"), true, true,
       false, "", ""},
      {"another platform never manages", facts({choice(0, 1, false), choice(1, 2, true)}, 1, "Linux"), false, true,
       true, "", ""},
      {"the keyboard permission revoked", facts({choice(0, 1, false), choice(1, 2, true)}, 1, "Mac OS", false, false),
       true, false, false, "", "当前没有修改屏幕的控制权限。"},
      {"busy", facts({choice(0, 1, false), choice(1, 2, true)}, 1, "Mac OS", true), true, false, false, "", ""},
      {"closing the second of three",
       facts({choice(0, 1, false), choice(1, 2, true), choice(2, 3, true)}, 1, "Mac OS", false, true, 2), true, true,
       true, "关闭屏幕 2？\n画面将切换到屏幕 1，远控连接继续保留。", ""},
  };
  for (const Case& c : cases) {
    const ScreenMenuLook look = screenMenuLook(c.facts);
    EXPECT_EQ(look.management, c.management) << c.what;
    EXPECT_EQ(look.addEnabled, c.add) << c.what;
    EXPECT_EQ(look.closeEnabled, c.close) << c.what;
    EXPECT_EQ(look.confirmation, c.confirmation) << c.what;
    // Empty expectations count too: they require that no question or information line is given.
    EXPECT_EQ(look.info, c.info) << c.what;
    EXPECT_TRUE(look.workspace) << c.what;
  }
  // Titles count from 1 while indexes count from 0, so index 2 reads as screen 3. The suffix marks
  // an owned screen.
  EXPECT_EQ(screenRowTitle(choice(2, 9, true)), "屏幕 3 · 虚拟屏");
  EXPECT_EQ(screenRowTitle(choice(0, 9, false)), "屏幕 1");
  // Height above width adds the portrait suffix; a landscape size stands alone.
  EXPECT_EQ(screenRowSubtitle(choice(0, 9, false, 1080, 1920)), "1080 × 1920 · 竖屏");
  EXPECT_EQ(screenRowSubtitle(choice(0, 9, false, 2048, 1152)), "2048 × 1152");

  models::PeerInfo pi;
  pi.displays.resize(2);
  pi.displays[0].velmoraDisplayId = 7;
  pi.displays[0].width = 2880;
  pi.displays[0].height = 1800;
  // Sizes are listed divided by the scale: 2880 x 1800 at scale 2 becomes 1440 x 900.
  pi.displays[0].scale = 2;
  pi.displays[1].velmoraDisplayId = 101;
  // The list mixes a number with a string. 101 marks the second display as owned, while "7x" must
  // not be read as 7 and mark the first.
  pi.platformAdditions = {{"velmora_owned_displays", {101, "7x"}}};
  const auto choices = velmoraScreenChoices(pi);
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0], choice(0, 7, false, 1440, 900));
  EXPECT_TRUE(choices[1].owned);

  const models::Json create = screenMenuRequest("create", std::nullopt);
  EXPECT_EQ(create.dump().substr(0, 30), R"({"action":"create","request_id)");
  EXPECT_EQ(create["request_id"].get<std::string>().size(), 36u);
  // The id has the form of a version 4 UUID: 36 characters with the version digit at position 14.
  EXPECT_EQ(create["request_id"].get<std::string>()[14], '4');
  // Two requests for the same action must differ in their id, because a withdrawal names its
  // request by nothing else.
  EXPECT_NE(create["request_id"], screenMenuRequest("create", std::nullopt)["request_id"]);
  EXPECT_EQ(screenMenuRequest("remove", 101)["display"], 101);
}

class ScreenMenuTest : public models::testing::SessionFixture {
 protected:
  // The application comes first, since widgets cannot be made without it, and isProduct is
  // replaced before start() so that the session begins as the product's.
  void SetUp() override {
    velmora::testing_qt::qt_app();
    SessionFixture::SetUp();
    env.isProduct = [] { return true; };
    start("123456789");
  }
  void TearDown() override {
    // The menu is built on the fixture's session, so it goes before the session is torn down. Left
    // to the member's destructor it would outlive TearDown().
    menu.reset();
    SessionFixture::TearDown();
  }
  void make_peer(const nlohmann::json& command) {
    // A failed ASSERT in a helper returns from the helper only; the test itself carries on with
    // the peer unchanged.
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
    settle();
  }
  // Looked up anew on each call, and null when the menu has no such button at the moment, which is
  // how the tests see buttons come and go.
  QPushButton* button(const char* name) { return menu->findChild<QPushButton*>(QString::fromUtf8(name)); }
  // Filters the whole log, in the order of the calls, for display requests. The value is JSON held
  // in a string, so it is parsed a second time. Creations, removals and withdrawals all share this
  // key, which makes the size of the result a count of everything sent.
  std::vector<nlohmann::json> display_requests() {
    std::vector<nlohmann::json> requests;
    for (const auto& call : backdoor->calls_of("session_set_common")) {
      if (call["args"]["key"] == "velmora-display") requests.push_back(nlohmann::json::parse(call["args"]["value"].get<std::string>()));
    }
    return requests;
  }
  std::unique_ptr<VelmoraScreenMenu> menu;
  std::vector<int> selected;
};

TEST_F(ScreenMenuTest, AScreenIsAddedShownAndClosedAfterItsConfirmation) {
  make_peer({{"additions", {{"velmora_display_management", 1}}},
             {"displays", {{{"width", 1920}, {"height", 1080}}, {{"width", 1280}, {"height", 1024}}}}});
  menu = std::make_unique<VelmoraScreenMenu>(ffi, [this](int i) { selected.push_back(i); }, nullptr);
  ASSERT_EQ(menu->look().header, "2 块可用");
  ASSERT_NE(button("ScreenAdd"), nullptr);
  button("ScreenAdd")->click();
  // Read before settle(): the text changes with the press itself, while the reply is still to be
  // handled.
  EXPECT_EQ(button("ScreenAdd")->text(), QStringLiteral("正在创建…"));
  settle();
  settle();
  EXPECT_EQ(menu->look().header, "3 块可用");
  ASSERT_TRUE(menu->look().current) << ffi->ffiModel().pi.currentDisplay;
  // The new screen is appended at index 2 behind the two existing ones, and the view has moved to
  // it without a row being chosen.
  EXPECT_EQ(menu->look().current->index, 2);
  EXPECT_EQ(screenRowTitle(*menu->look().current), "屏幕 3 · 虚拟屏");
  // A finished operation must be neither pending nor in error; otherwise its timeout could still
  // lead to a withdrawal.
  EXPECT_FALSE(ffi->ffiModel().displayOperation.pending());
  EXPECT_FALSE(ffi->ffiModel().displayOperation.error());

  // Closing asks first, then the view moves to the screen the peer names.
  button("ScreenClose")->click();
  // The first press only brings up the question. The removal is sent by the confirming button.
  ASSERT_NE(button("ScreenConfirmClose"), nullptr);
  EXPECT_NE(menu->look().confirmation.find("关闭屏幕 3？"), std::string::npos);
  button("ScreenConfirmClose")->click();
  settle();
  settle();
  EXPECT_EQ(menu->look().header, "2 块可用");
  EXPECT_TRUE(menu->look().confirmation.empty());
  ASSERT_TRUE(menu->look().current);
  // Index 2 is gone, so the view has to be on one that still exists, here the second screen.
  EXPECT_EQ(menu->look().current->index, 1);
  const auto requests = display_requests();
  // Exactly one request for each action: neither the confirmation step nor the successful end adds
  // another.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["action"], "create");
  EXPECT_EQ(requests[1]["action"], "remove");
  for (const auto& r : requests) EXPECT_NE(r["action"], "cancel");
}

TEST_F(ScreenMenuTest, APeerThatNeverAnswersTimesOutOnceWithOneWithdrawal) {
  make_peer({{"additions", {{"velmora_display_management", 1}}}, {"display_replies", "silent"}});
  menu = std::make_unique<VelmoraScreenMenu>(ffi, [this](int i) { selected.push_back(i); }, nullptr);
  button("ScreenAdd")->click();
  settle();
  button("ScreenAdd")->click();  // a second press while pending sends nothing
  // 21900 ms stops just short of the 22 s limit and the next 200 ms pass it, so the two checks
  // enclose the moment of the timeout.
  drive(21900);
  EXPECT_TRUE(ffi->ffiModel().displayOperation.pending());
  drive(200);
  EXPECT_FALSE(ffi->ffiModel().displayOperation.pending());
  EXPECT_EQ(ffi->ffiModel().displayOperation.error(), std::optional<std::string>(models::kDisplayReplyTimedOut));
  // Runs well past the limit once more, so that a repeated timeout or a late second withdrawal
  // would show up in the count.
  drive(30000);
  const auto requests = display_requests();
  // One creation and one withdrawal. Had the second press been sent, there would be more.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["action"], "create");
  // The withdrawal repeats the id of the creation, which ties it to the request that was given up.
  EXPECT_EQ(requests[1], (nlohmann::json{{"action", "cancel"}, {"request_id", requests[0]["request_id"]}}));
  ASSERT_NE(menu->findChild<QLabel*>(QStringLiteral("ScreenError")), nullptr);
}

TEST_F(ScreenMenuTest, TheProductToolbarsMonitorMenuIsTheScreensMenu) {
  make_peer({{"additions", {{"velmora_display_management", 1}}},
             {"displays", {{{"width", 1920}, {"height", 1080}}, {{"width", 1280}, {"height", 1024}}}}});
  QWidget page;
  page.resize(1000, 700);
  // The page owns the widgets made with new here and deletes them when it goes out of scope.
  auto* layout = new QVBoxLayout(&page);
  auto* picture = new QWidget(&page);
  layout->addWidget(picture);
  auto state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  auto* toolbar = new RemoteToolbar(ffi, state, picture, RemoteToolbarHooks{}, &page);
  page.show();
  // settle() brings the session up to date and processEvents() delivers Qt's own queued events;
  // the menu is opened only after both.
  settle();
  QCoreApplication::processEvents();
  toolbar->openMenu(QStringLiteral("ToolbarMonitor"));
  settle();
  QCoreApplication::processEvents();
  ASSERT_NE(toolbar->shownMenu(), nullptr);
  // Searched by type and not by name, so a generic monitor menu in its place would not be found.
  auto* screens = toolbar->shownMenu()->findChild<VelmoraScreenMenu*>();
  ASSERT_NE(screens, nullptr);
  EXPECT_EQ(screens->look().header, "2 块可用");
  // Choosing a row shows that screen in this tab.
  auto* row = screens->findChild<QPushButton*>(QStringLiteral("ScreenRow1"));
  ASSERT_NE(row, nullptr);
  row->click();
  settle();
  EXPECT_FALSE(backdoor->calls_of("session_switch_display").empty());
  // The popup is closed while the page and toolbar it belongs to still exist.
  toolbar->shownMenu()->close();
}

TEST(VelmoraAudioMenu, RowsShowTheirStateAndOnlyRowsWithAnActionReact) {
  // This test has no fixture, so it makes the application itself before the first widget.
  velmora::testing_qt::qt_app();
  int toggled = 0;
  AudioMenuValues values;
  values.remoteOn = true;
  values.remoteStatus = "播放中";
  values.remoteAction = [&] { ++toggled; };
  // The microphone gets a status but no action, and that alone has to leave its row disabled
  // below.
  values.microphoneStatus = "需更新被控端";
  VelmoraAudioMenu menu(std::move(values));
  EXPECT_EQ(menu.width(), VelmoraAudioMenu::kWidth);
  EXPECT_EQ(menu.remoteRow()->text(), QStringLiteral("远端声音\n播放中"));
  EXPECT_TRUE(menu.remoteRow()->isChecked());
  EXPECT_EQ(menu.remoteRow()->property("velmoraIcon").toString(), QStringLiteral("volume"));
  menu.remoteRow()->click();
  EXPECT_EQ(toggled, 1);
  // A checkable button would normally flip on a click. The row has to keep the value it was given,
  // as a tap merely asks the session for a change.
  EXPECT_TRUE(menu.remoteRow()->isChecked());  // the state comes from the session, not from the tap
  EXPECT_FALSE(menu.microphoneRow()->isEnabled());
  EXPECT_EQ(menu.microphoneRow()->property("velmoraIcon").toString(), QStringLiteral("microphoneOff"));
  EXPECT_EQ(menu.microphoneRow()->accessibleDescription(), QStringLiteral("需更新被控端"));
  // Each row ends in its switch, the knob at the side of its state.
  for (auto [row, on] : {std::pair{menu.remoteRow(), true}, std::pair{menu.microphoneRow(), false}}) {
    QWidget* knob = row->findChild<QWidget*>(QStringLiteral("AudioSwitchKnob"));
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(knob->property("on").toBool(), on);
  }
}

TEST_F(ScreenMenuTest, TheProductToolbarsAudioMenuIsTheAudioPanel) {
  make_peer({{"additions", {{"velmora_controller_microphone", 1}}}});
  QWidget page;
  page.resize(1000, 700);
  auto* layout = new QVBoxLayout(&page);
  auto* picture = new QWidget(&page);
  layout->addWidget(picture);
  auto state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  auto* toolbar = new RemoteToolbar(ffi, state, picture, RemoteToolbarHooks{}, &page);
  page.show();
  settle();
  QCoreApplication::processEvents();
  if (toolbar->button(QStringLiteral("ToolbarAudio")) == nullptr) {
    // A fatal failure that ends the test here with a readable reason, before anything tries to
    // open a menu from a button that is not there.
    GTEST_FAIL() << "the product toolbar has no audio button for this session";
  }
  toolbar->openMenu(QStringLiteral("ToolbarAudio"));
  settle();
  QCoreApplication::processEvents();
  ASSERT_NE(toolbar->shownMenu(), nullptr);
  auto* panel = toolbar->shownMenu()->findChild<VelmoraAudioMenu*>();
  ASSERT_NE(panel, nullptr);
  // The expected texts are read from the session and not written out, so the test checks that the
  // panel mirrors the session, whatever state its audio is in.
  const SessionAudioValues values = sessionAudioValues(*ffi);
  EXPECT_EQ(panel->remoteRow()->text().toStdString(), "远端声音\n" + values.speakerText);
  EXPECT_EQ(panel->microphoneRow()->text().toStdString(), "本机麦克风\n" + values.microphoneText);
  // A row reacts only if the session offers something to do for it, the same rule the panel
  // follows when its values are set by hand.
  EXPECT_EQ(panel->remoteRow()->isEnabled(), values.speakerActs);
  toolbar->shownMenu()->close();
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
