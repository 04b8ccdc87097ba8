// The session toolbar over a page, offscreen, against the stand-in core: the buttons of each look and connection
// kind, hidden and collapsed states from the session's toggles, the two self-collapse rules on the manual clock
// (5 s after the pointer entered the picture unless pinned; 15 s idle in the product, held while a menu is open),
// menus read from the core at each opening (a view-style choice stored, "Scale custom" keeping the menu open with
// the custom-scale controls, Ctrl+Alt+Del reaching the loopback peer), a resolution change on the loopback display
// followed by the window fit, privacy mode shown as the loopback peer reports it after each toggle, and the product
// audio panel's six values.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cstdlib>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"
#include "velmora/ui/models/canvas_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

nlohmann::json one_display() {
  return nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
}

class RemoteToolbarTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    SessionFixture::SetUp();
  }
  void TearDown() override {
    toolbar = nullptr;
    window.reset();
    state.reset();
    ::unsetenv("PARLANE_LOOPBACK_PICTURE");
    ::unsetenv("PARLANE_LOOPBACK_IDD");
    SessionFixture::TearDown();
  }
  void open(bool product, const std::string& platform, const nlohmann::json& displays, models::StartOptions options = {}) {
    env.isProduct = [product] { return product; };
    start("123456789", std::move(options));
    nlohmann::json info = models::testing::peer_info_event(displays);
    info["platform"] = platform;
    push(info);
    make_toolbar();
  }
  void make_toolbar() {
    window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    picture = new QWidget(window.get());
    layout->addWidget(picture);
    state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
    RemoteToolbarHooks hooks;
    hooks.closeSession = [this] { closes++; };
    hooks.setFullscreen = [this](bool on) { fullscreen.push_back(on); };
    // The window's rule (none: this controller's own).
    setKbLayoutPlatformRule(ffi->context().registry, kb_platform);
    toolbar = new RemoteToolbar(ffi, state, picture, std::move(hooks), window.get());
    toolbar->onMenuBuilt = [this](QMenu& m) { built.push_back(m.objectName().toStdString()); };
    window->show();
    settle();
    QCoreApplication::processEvents();
  }
  // The local platform that asks a peer for the keyboard type (none: this controller's rule).
  std::function<std::string(const std::string&)> kb_platform;
  std::vector<std::string> row_buttons() {
    std::vector<std::string> names;
    for (QToolButton* b : toolbar->row()->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
      if (!b->isHidden()) names.push_back(b->objectName().toStdString());
      // A button made while the toolbar was shown must have been shown too.
      if (!b->isHidden() && toolbar->isVisible()) {
        EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
      }
    }
    return names;
  }
  std::vector<std::string> group_buttons() {
    std::vector<std::string> names;
    for (QToolButton* b : toolbar->showHideGroup()->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
      if (!b->isHidden()) names.push_back(b->objectName().toStdString());  // replaced ones wait for deletion
    }
    return names;
  }
  // Opens a button's menu and waits until it is built and shown.
  QMenu* open_menu(const QString& name) {
    built.clear();
    toolbar->openMenu(name);
    for (int i = 0; i < 20 && built.empty(); ++i) {
      settle();
      QCoreApplication::processEvents();
    }
    EXPECT_FALSE(built.empty()) << "the menu of " << name.toStdString() << " was never built";
    return toolbar->shownMenu();
  }
  QAction* action(QMenu* menu, const QString& text) {
    if (menu == nullptr) return nullptr;
    for (QAction* a : menu->actions()) {
      if (a->text() == text) return a;
      if (a->menu() != nullptr) {
        if (QAction* inner = action(a->menu(), text)) return inner;
      }
    }
    return nullptr;
  }
  void set_local_option(const std::string& key, const std::string& value) {
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, std::string k, std::string v) -> runtime::Task<void> {
      bridge::CoreFuture<void> s = core.mainSetLocalOption(k, v);
      (void)co_await std::move(s);
    }(*impl, key, value);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
  }
  nlohmann::json received() {
    return backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()))["input"];
  }

  std::unique_ptr<QWidget> window;
  QWidget* picture = nullptr;
  std::shared_ptr<ToolbarState> state;
  RemoteToolbar* toolbar = nullptr;
  int closes = 0;
  std::vector<bool> fullscreen;
  std::vector<std::string> built;
};

TEST_F(RemoteToolbarTest, EachLookAndConnectionKindHasItsButtons) {
  struct Case {
    bool product;
    const char* platform;
    int displays;
    bool camera;
    std::vector<std::string> row;
    std::vector<std::string> group;
  };
  const Case cases[] = {
      {false, "Linux", 1, false,
       {"ToolbarPin", "ToolbarControl", "ToolbarDisplay", "ToolbarKeyboard", "ToolbarChat", "ToolbarRecord", "ToolbarClose"},
       {"ToolbarFullscreen", "ToolbarCollapse"}},
      {false, "Linux", 2, false,
       {"ToolbarPin", "ToolbarMonitor", "ToolbarControl", "ToolbarDisplay", "ToolbarKeyboard", "ToolbarChat",
        "ToolbarRecord", "ToolbarClose"},
       {"ToolbarFullscreen", "ToolbarCollapse"}},
      // One display of a desktop peer still gets the monitor menu in the product; an Android one does not, and it
      // gets the mobile-actions button instead.
      {true, "Linux", 1, false,
       {"ToolbarQualityMonitor", "ToolbarMonitor", "ToolbarDisplay", "ToolbarKeyboard", "ToolbarAudio", "ToolbarClose"},
       {"ToolbarFit", "ToolbarCollapse"}},
      {true, "Android", 1, false,
       {"ToolbarQualityMonitor", "ToolbarMobileActions", "ToolbarDisplay", "ToolbarKeyboard", "ToolbarAudio", "ToolbarClose"},
       {"ToolbarFit", "ToolbarCollapse"}},
      // A camera view: no keyboard menu, and in the product no session audio (no call runs: no voice button).
      {true, "Linux", 1, true, {"ToolbarQualityMonitor", "ToolbarMonitor", "ToolbarDisplay", "ToolbarClose"},
       {"ToolbarFit", "ToolbarCollapse"}},
  };
  for (const Case& c : cases) {
    models::StartOptions options;
    options.isViewCamera = c.camera;
    nlohmann::json displays = c.displays == 1 ? one_display() : models::testing::kTwoDisplays;
    open(c.product, c.platform, displays, options);
    std::vector<std::string> row = row_buttons();
    // The product's show/hide group sits inside its row.
    std::erase_if(row, [](const std::string& n) { return n == "ToolbarFit" || n == "ToolbarCollapse"; });
    EXPECT_EQ(row, c.row) << c.platform << " product " << c.product << " camera " << c.camera;
    EXPECT_EQ(group_buttons(), c.group) << c.platform << " product " << c.product;
    EXPECT_TRUE(toolbar->isVisible());
    toolbar = nullptr;
    window.reset();
    ffi.reset();
    settle();
  }
}

TEST_F(RemoteToolbarTest, HiddenShowsNothingAndCollapsedOnlyTheGroup) {
  start("123456789");
  push(models::testing::peer_info_event(one_display()));
  for (const char* option : {"hide-toolbar"}) {
    runtime::Task<void> toggling = [](bridge::ParlaneImpl& core, bridge::SessionId id, std::string o) -> runtime::Task<void> {
      bridge::CoreFuture<void> t = core.sessionToggleOption(id, o);
      (void)co_await std::move(t);
    }(*impl, ffi->sessionId(), option);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, toggling));
  }
  make_toolbar();
  EXPECT_TRUE(state->initialised.get());
  EXPECT_FALSE(toolbar->isVisible());
  runtime::Task<void> showing = state->switchHide(ffi->sessionId());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, showing));
  EXPECT_TRUE(toolbar->isVisible());
  EXPECT_TRUE(toolbar->row()->isVisible());
  toolbar->button(QStringLiteral("ToolbarCollapse"))->click();
  settle();
  EXPECT_FALSE(toolbar->row()->isVisible());
  EXPECT_TRUE(toolbar->showHideGroup()->isVisible());
  EXPECT_TRUE(*impl->sessionGetToggleOptionSync(ffi->sessionId(), "collapse_toolbar"));
  // Docked at the top edge, in the middle of the picture.
  EXPECT_EQ(toolbar->y(), 0);
  EXPECT_NEAR(toolbar->x() + toolbar->width() / 2.0, window->width() / 2.0, 1.0);
}

TEST_F(RemoteToolbarTest, OutsideTheProductItCollapsesFiveSecondsAfterThePointerEnteredUnlessPinned) {
  open(false, "Linux", one_display());
  toolbar->pointerInImage(true);
  drive(4900);
  EXPECT_FALSE(state->collapse.get());
  drive(200);
  EXPECT_TRUE(state->collapse.get());
  // Not written to the session: only the button stores a collapse.
  EXPECT_FALSE(*impl->sessionGetToggleOptionSync(ffi->sessionId(), "collapse_toolbar"));
  state->setCollapsedLocally(false);
  toolbar->button(QStringLiteral("ToolbarPin"))->click();
  settle();
  ASSERT_TRUE(state->pin.get());
  toolbar->pointerInImage(true);
  drive(6000);
  EXPECT_FALSE(state->collapse.get());
  // Pointer outside the picture: the countdown ends without a collapse.
  toolbar->button(QStringLiteral("ToolbarPin"))->click();
  settle();
  toolbar->pointerInImage(false);
  toolbar->triggerAutoHide();
  drive(6000);
  EXPECT_FALSE(state->collapse.get());
}

TEST_F(RemoteToolbarTest, InTheProductItCollapsesAfterFifteenIdleSecondsButNotWhileAMenuIsOpen) {
  open(true, "Linux", one_display());
  state->pin.set(true);  // pinning plays no part in the product
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  drive(16000);
  EXPECT_FALSE(state->collapse.get()) << "collapsed while a menu was open";
  menu->close();
  QCoreApplication::processEvents();
  drive(14900);
  EXPECT_FALSE(state->collapse.get());
  drive(200);
  EXPECT_TRUE(state->collapse.get());
}

TEST_F(RemoteToolbarTest, TheDisplayMenuIsReadFromTheCoreAndItsChoicesStored) {
  open(false, "Linux", one_display());
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->objectName(), QStringLiteral("ToolbarDisplayMenu"));
  ASSERT_NE(action(menu, QStringLiteral("Scale adaptive")), nullptr);
  ASSERT_NE(action(menu, QStringLiteral("Good image quality")), nullptr);
  ASSERT_NE(action(menu, QStringLiteral("Show quality monitor")), nullptr);
  action(menu, QStringLiteral("Scale original"))->trigger();
  settle();
  menu->close();
  QCoreApplication::processEvents();
  // Reopened: the stored style is the checked one, and the scroll styles are offered for it.
  menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(action(menu, QStringLiteral("Scale original"))->isChecked());
  ASSERT_NE(action(menu, QStringLiteral("ScrollAuto")), nullptr);
  // "Scale custom" keeps the menu open and rebuilds it with the custom-scale controls.
  QAction* custom = action(menu, QStringLiteral("Scale custom"));
  ASSERT_NE(custom, nullptr);
  built.clear();
  custom->trigger();
  for (int i = 0; i < 20 && built.empty(); ++i) {
    settle();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(toolbar->shownMenu(), menu);
  EXPECT_NE(menu->findChild<QWidget*>(QStringLiteral("CustomScaleRow")), nullptr);
  auto* plus = menu->findChild<QToolButton*>(QStringLiteral("CustomScalePlus"));
  ASSERT_NE(plus, nullptr);
  drive(100);  // the stored percentage is shown first
  plus->click();
  drive(400);
  runtime::Task<std::optional<std::string>> reading =
      [](bridge::CoreFuture<std::optional<std::string>> f) -> runtime::Task<std::optional<std::string>> {
    bridge::CoreResult<std::optional<std::string>> r = co_await std::move(f);
    co_return r ? *r : std::nullopt;
  }(impl->sessionGetUiOption(ffi->sessionId(), "custom_scale_percent"));
  EXPECT_EQ(await(reading).value_or("<none>"), "101");
}

TEST_F(RemoteToolbarTest, AControlActionFromItsMenuReachesTheLoopbackPeer) {
  open(false, "Linux", one_display());
  QMenu* menu = open_menu(QStringLiteral("ToolbarControl"));
  ASSERT_NE(menu, nullptr);
  QAction* cad = action(menu, QStringLiteral("Insert Ctrl + Alt + Del"));
  ASSERT_NE(cad, nullptr);
  cad->trigger();
  settle();
  bool seen = false;
  for (const auto& entry : received()) seen = seen || entry.value("kind", "") == "ctrl_alt_del";
  EXPECT_TRUE(seen);
  toolbar->button(QStringLiteral("ToolbarClose"))->click();
  EXPECT_EQ(closes, 1);
}

TEST_F(RemoteToolbarTest, AResolutionChosenInTheProductChangesTheLoopbackDisplayAndTheWindowFollows) {
  ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
  // The Linux loopback peer, whatever the caller's environment asks for (its product Mac would offer the sizes it
  // can add through the resolution dialog instead).
  ::unsetenv("PARLANE_VELMORA_PEER");
  backdoor->parlane_test_script_remote_side(false);
  env.isProduct = [] { return true; };
  start("123456789");
  for (int i = 0; i < 20 && !ffi->ffiModel().pi.infoReceived; ++i) drive(50);
  ASSERT_TRUE(ffi->ffiModel().pi.infoReceived);
  make_toolbar();
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  QAction* size = action(menu, QString::fromUtf8("2560 × 1440"));
  ASSERT_NE(size, nullptr);
  EXPECT_TRUE(size->isEnabled());
  // 2048 x 1152 is neither offered by this Linux peer nor creatable on it.
  QAction* absent = action(menu, QString::fromUtf8("2048 × 1152 · 被控端未提供"));
  ASSERT_NE(absent, nullptr);
  EXPECT_FALSE(absent->isEnabled());
  size->trigger();
  drive(1000);
  const auto rect = ffi->ffiModel().displaysRect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 2560);
  EXPECT_EQ(rect->height, 1440);
  // The window now shows the display whole inside the screen's available area.
  const QRect work = window->screen()->availableGeometry();
  const double chrome_h = window->frameGeometry().height() - picture->height();
  const double chrome_w = window->frameGeometry().width() - picture->width();
  const double k = std::min({1.0, (work.width() - chrome_w) / 2560.0, (work.height() - chrome_h) / 1440.0});
  EXPECT_NEAR(window->frameGeometry().width(), 2560 * k + chrome_w, 1.0);
  EXPECT_NEAR(window->frameGeometry().height(), 1440 * k + chrome_h, 1.0);
  auto style = impl->sessionGetToggleOptionSync(ffi->sessionId(), "unused");
  (void)style;
}

// The loopback peer offers privacy mode with no list of implementations, so the menu's single entry takes the
// plain toggle option; the peer answers each toggle, and the reopened menu shows the state it reported.
TEST_F(RemoteToolbarTest, PrivacyModeToggledFromTheDisplayMenuIsShownOnAndOffAsTheLoopbackPeerReports) {
  ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
  backdoor->parlane_test_script_remote_side(false);
  env.isProduct = [] { return false; };
  start("123456789");
  for (int i = 0; i < 20 && !ffi->ffiModel().pi.infoReceived; ++i) drive(50);
  ASSERT_TRUE(ffi->ffiModel().pi.infoReceived);
  models::initSharedStates(ffi->context().registry, ffi->id());  // as the session page does
  make_toolbar();
  auto privacy_on = [this] {
    auto privacy = models::PrivacyModeState::find(ffi->context().registry, ffi->id());
    return privacy && !privacy->get().empty();
  };
  for (const bool expected : {true, false, true}) {
    SCOPED_TRACE(expected ? "turning it on" : "turning it off");
    QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
    ASSERT_NE(menu, nullptr);
    QAction* entry = action(menu, QStringLiteral("Privacy mode"));
    ASSERT_NE(entry, nullptr) << "no privacy-mode entry in the display menu";
    ASSERT_TRUE(entry->isEnabled());
    EXPECT_EQ(entry->isChecked(), !expected);
    entry->trigger();
    menu->close();
    for (int i = 0; i < 40 && privacy_on() != expected; ++i) drive(25);
    EXPECT_EQ(privacy_on(), expected) << "the peer's answer never reached the session";
    menu = open_menu(QStringLiteral("ToolbarDisplay"));
    ASSERT_NE(menu, nullptr);
    entry = action(menu, QStringLiteral("Privacy mode"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->isChecked(), expected);
    menu->close();
    QCoreApplication::processEvents();
  }
}

TEST_F(RemoteToolbarTest, TheProductAudioPanelValuesFollowPhasePermissionAndCall) {
  env.isProduct = [] { return true; };
  start("123456789");
  // Before the peer answered: waiting for both, nothing to press.
  SessionAudioValues v = sessionAudioValues(*ffi);
  EXPECT_EQ(v.speakerText, "等待连接");
  EXPECT_EQ(v.microphoneText, "等待连接");
  EXPECT_FALSE(v.speakerActs);
  EXPECT_EQ(v.microphoneAction, SessionAudioValues::MicrophoneAction::none);
  push(models::testing::peer_info_event(one_display()));
  ffi->ffiModel().connecting = false;  // the first image came
  ffi->ffiModel().firstImagePending.set(false);
  ASSERT_EQ(ffi->ffiModel().velmoraConnectionPhase(), "open");
  v = sessionAudioValues(*ffi);
  EXPECT_EQ(v.speakerText, "播放中");
  EXPECT_TRUE(v.playing);
  EXPECT_EQ(v.microphoneText, "需更新被控端");
  EXPECT_EQ(v.microphoneAction, SessionAudioValues::MicrophoneAction::none);
  ffi->ffiModel().setPermissions({{"audio", false}});
  v = sessionAudioValues(*ffi);
  EXPECT_EQ(v.speakerText, "对端未允许音频");
  EXPECT_FALSE(v.speakerActs);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// The screenshot entry takes the shown display's last frame; saved, the file is a PNG that Pillow (Debian's
// python3-pil) reads back pixel for pixel as the frame pushed.
TEST_F(RemoteToolbarTest, AScreenshotFromTheControlMenuIsThePushedFrameAsPillowReadsIt) {
  open(false, "Linux", one_display());
  constexpr int kWidth = 37, kHeight = 23;  // odd sizes: rows are not padded
  std::vector<uint8_t> bgra(kWidth * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = bgra.data() + (y * kWidth + x) * 4;
      p[0] = static_cast<uint8_t>(x * 7);        // blue
      p[1] = static_cast<uint8_t>(y * 11);       // green
      p[2] = static_cast<uint8_t>(x * y + 3);    // red
      p[3] = static_cast<uint8_t>(255 - x);      // alpha
    }
  }
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, kWidth, kHeight, bgra.data()));
  settle();
  QMenu* menu = open_menu(QStringLiteral("ToolbarControl"));
  QAction* take = action(menu, QStringLiteral("Take screenshot"));
  ASSERT_NE(take, nullptr);
  take->trigger();
  settle();
  EXPECT_FALSE(ffi->ffiModel().takingScreenshot.get()) << "the core's answer did not come";
  velmora::testing::TempDir dir("velmora-shot");
  const std::string path = (dir.path() / "shot.png").string();
  runtime::Task<std::string> saving = [](bridge::ParlaneImpl& core, bridge::SessionId id, std::string p) -> runtime::Task<std::string> {
    bridge::CoreFuture<std::string> handling = core.sessionHandleScreenshot(id, "0:" + p);
    bridge::CoreResult<std::string> answer = co_await std::move(handling);
    co_return answer ? *answer : answer.error().message;
  }(*impl, ffi->sessionId(), path);
  EXPECT_EQ(await(saving), "");
  const auto pillow = velmora::testing::run_python(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
      "print(im.format, im.mode, im.size[0], im.size[1])\n"
      "print(' '.join('%d,%d,%d,%d' % im.getpixel((x, y)) for y in range(im.size[1]) for x in range(im.size[0])))\n",
      {path});
  ASSERT_EQ(pillow.exit_code, 0) << pillow.err;
  std::string expected = "PNG RGBA 37 23\n";
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const uint8_t* p = bgra.data() + i * 4;
    expected += (i ? " " : "") + std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) + "," +
                std::to_string(p[3]);
  }
  EXPECT_EQ(pillow.out, expected + "\n");
  // The picture is let go once saved: a second save has nothing to write.
  runtime::Task<std::string> again = [](bridge::ParlaneImpl& core, bridge::SessionId id, std::string p) -> runtime::Task<std::string> {
    bridge::CoreFuture<std::string> handling = core.sessionHandleScreenshot(id, "0:" + p);
    bridge::CoreResult<std::string> answer = co_await std::move(handling);
    co_return answer ? *answer : answer.error().message;
  }(*impl, ffi->sessionId(), path);
  EXPECT_EQ(await(again), "the stand-in core has no screenshot to save");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// The dock position from the peer's options: with multi-edge docking the stored edge and fraction (the window's
// cache keeps them for a toolbar made again); without it the top edge at "remote-menubar-drag-x", written back as
// "top" and its fraction, which Python's tomllib reads from the peer's file as Python's repr of the value.
TEST_F(RemoteToolbarTest, TheDockPositionComesFromThePeersOptionsAndIsWrittenBackAsPythonWritesReals) {
  start("123456789");
  push(models::testing::peer_info_event(one_display()));
  auto set_peer = [this](const std::string& key, const std::string& value) {
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, bridge::SessionId id, std::string k,
                                     std::string v) -> runtime::Task<void> {
      bridge::CoreFuture<void> s = core.sessionPeerOption(id, k, v);
      (void)co_await std::move(s);
    }(*impl, ffi->sessionId(), key, value);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
  };
  auto set_local = [this](const std::string& key, const std::string& value) {
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, std::string k, std::string v) -> runtime::Task<void> {
      bridge::CoreFuture<void> s = core.mainSetLocalOption(k, v);
      (void)co_await std::move(s);
    }(*impl, key, value);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
  };
  set_local("allow-multi-edge-toolbar-dock", "Y");
  set_peer("remote-menubar-edge", "left");
  set_peer("remote-menubar-frac", "0.25");
  make_toolbar();
  EXPECT_EQ(toolbar->edge(), ToolbarEdge::left);
  EXPECT_DOUBLE_EQ(toolbar->fraction(), 0.25);
  EXPECT_EQ(toolbar->x(), 0);
  EXPECT_EQ(toolbar->y(), static_cast<int>(std::lround((picture->height() - toolbar->height()) * 0.25)));

  // Without multi-edge docking: the top edge at the drag fraction, kept within the stored drag bounds.
  set_local("allow-multi-edge-toolbar-dock", "N");
  set_local("remote-menubar-drag-left", "0.1");
  set_local("remote-menubar-drag-right", "0.3");
  set_peer("remote-menubar-drag-x", "0.7");
  make_toolbar();
  EXPECT_EQ(toolbar->edge(), ToolbarEdge::top);
  EXPECT_DOUBLE_EQ(toolbar->fraction(), 0.3);
  EXPECT_EQ(toolbar->y(), 0);
  set_peer("remote-menubar-drag-x", "0.1234567890123");
  set_local("remote-menubar-drag-left", "0.5");  // lower above upper: 0 .. 1
  ffi->ffiModel().pi.infoReceived = true;
  runtime::Task<void> syncing = toolbar->syncDocking(true);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, syncing));
  settle();
  const auto stored = velmora::testing::run_python(
      "import sys, tomllib\nwith open(sys.argv[1], 'rb') as f:\n    o = tomllib.load(f)['options']\n"
      "print(o['remote-menubar-edge'], o['remote-menubar-frac'], repr(float(o['remote-menubar-frac'])))\n",
      {(home.path() / "Library/Preferences/com.quorvel.Velmora/peers/123456789.toml").string()});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "top 0.1234567890123 0.1234567890123\n");
}


nlohmann::json two_displays() {
  return nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                {{"x", 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
}

int shown_display(models::FFI& ffi) {
  auto state = models::CurrentDisplayState::find(ffi.context().registry, ffi.id());
  return state ? state->get() : ffi.ffiModel().pi.currentDisplay;
}

// The main switch button steps through the displays (the first after the last) once the local option allows it;
// the monitor submenu has one button per display, an all-displays button only for peers of individual windows, and
// with the session's individual-windows setting on a chosen display opens in a window of its own while the tab
// keeps its display.
TEST_F(RemoteToolbarTest, TheMonitorSwitchStepsAndTheMenuShowsADisplayInTheTabOrAWindowOfItsOwn) {
  open(false, "Linux", two_displays());
  EXPECT_EQ(toolbar->button(QStringLiteral("ToolbarMonitorSwitch")), nullptr);
  set_local_option("allow-monitor-switch-main-toolbar", "Y");
  make_toolbar();
  QToolButton* step = toolbar->button(QStringLiteral("ToolbarMonitorSwitch"));
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->toolTip().toStdString(), "Switch display (1/2)");
  step->click();
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(shown_display(*ffi), 1);
  step = toolbar->button(QStringLiteral("ToolbarMonitorSwitch"));
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->toolTip().toStdString(), "Switch display (2/2)");
  step->click();
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(shown_display(*ffi), 0);

  // The submenu: buttons 1 and 2, no all-displays button for a peer without individual windows.
  ffi->ffiModel().pi.multiUiSession = false;
  QMenu* menu = open_menu(QStringLiteral("ToolbarMonitor"));
  ASSERT_NE(menu, nullptr);
  EXPECT_NE(menu->findChild<QToolButton*>(QStringLiteral("MonitorButton1")), nullptr);
  EXPECT_NE(menu->findChild<QToolButton*>(QStringLiteral("MonitorButton2")), nullptr);
  EXPECT_EQ(menu->findChild<QToolButton*>(QStringLiteral("MonitorButtonAll")), nullptr);
  EXPECT_EQ(menu->findChild<QCheckBox*>(QStringLiteral("IndividualWindows")), nullptr);
  EXPECT_EQ(menu->findChild<QToolButton*>(QStringLiteral("MonitorButton2"))->toolTip().toStdString(), "#{2} monitor");
  menu->findChild<QToolButton*>(QStringLiteral("MonitorButton2"))->click();
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(shown_display(*ffi), 1);
  EXPECT_EQ(toolbar->shownMenu(), nullptr) << "choosing from the submenu closes it";

  // A peer of individual windows: the all-displays button and the checkbox, which stores the setting; then a
  // display opens in a window of its own.
  std::vector<int> opened;
  context.window.openMonitorInNewTabOrWindow = [&opened](int display, const std::string&, int, std::optional<models::ScreenArea>) {
    opened.push_back(display);
  };
  ffi->ffiModel().pi.multiUiSession = true;
  menu = open_menu(QStringLiteral("ToolbarMonitor"));
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->findChild<QToolButton*>(QStringLiteral("MonitorButtonAll")), nullptr);
  EXPECT_EQ(menu->findChild<QToolButton*>(QStringLiteral("MonitorButtonAll"))->toolTip().toStdString(), "All monitors");
  QCheckBox* individual = menu->findChild<QCheckBox*>(QStringLiteral("IndividualWindows"));
  ASSERT_NE(individual, nullptr);
  EXPECT_FALSE(individual->isChecked());
  individual->setChecked(true);
  settle();
  EXPECT_EQ(impl->sessionGetDisplaysAsIndividualWindows(ffi->sessionId()).value_or(std::nullopt).value_or(""), "Y");
  menu->findChild<QToolButton*>(QStringLiteral("MonitorButton1"))->click();
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(opened, std::vector<int>{0});
  EXPECT_EQ(shown_display(*ffi), 1) << "the tab keeps its display";
  context.window.openMonitorInNewTabOrWindow = nullptr;
}

// The minimised switch shows only in the collapsed toolbar and only with both local options on.
TEST_F(RemoteToolbarTest, TheMinimisedSwitchNeedsBothOptionsAndACollapsedToolbar) {
  open(false, "Linux", two_displays());
  set_local_option("allow-monitor-switch-min-toolbar", "Y");
  state->setCollapsedLocally(true);
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(toolbar->button(QStringLiteral("ToolbarMonitorSwitchMin")), nullptr);
  set_local_option("allow-monitor-switch-main-toolbar", "Y");
  make_toolbar();
  state->setCollapsedLocally(true);
  settle();
  QCoreApplication::processEvents();
  QToolButton* small = toolbar->button(QStringLiteral("ToolbarMonitorSwitchMin"));
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->isVisible());
  small->click();
  settle();
  EXPECT_EQ(shown_display(*ffi), 1);
  state->setCollapsedLocally(false);
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(toolbar->button(QStringLiteral("ToolbarMonitorSwitchMin")), nullptr);
}


void send_mouse(QWidget* to, QEvent::Type type, QPoint global, Qt::MouseButtons held) {
  const QPointF local = to->mapFromGlobal(QPointF(global));
  QMouseEvent event(type, local, local, QPointF(global), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                    held, Qt::NoModifier);
  QCoreApplication::sendEvent(to, &event);
}

// Dragging the handle with multi-edge docking: the preview follows the nearest edge, the drop docks the toolbar
// there and stores the edge and the fraction (Python's repr of the value, read by tomllib); a sync asked for while
// the drag is on changes nothing. The drag bounds that were never stored are written with their defaults.
TEST_F(RemoteToolbarTest, DraggingTheHandleToTheLeftEdgePreviewsAndStoresTheNewDock) {
  set_local_option("allow-multi-edge-toolbar-dock", "Y");
  open(false, "Linux", one_display());
  EXPECT_EQ(impl->mainGetLocalOption("remote-menubar-drag-left").value_or(""), "0.0");
  EXPECT_EQ(impl->mainGetLocalOption("remote-menubar-drag-right").value_or(""), "1.0");
  ASSERT_EQ(toolbar->edge(), ToolbarEdge::top);
  QWidget* handle = toolbar->dragHandle();
  ASSERT_NE(handle, nullptr);
  const QPoint down = handle->mapToGlobal(handle->rect().center());
  send_mouse(handle, QEvent::MouseButtonPress, down, Qt::LeftButton);
  send_mouse(handle, QEvent::MouseMove, down + QPoint(0, 40), Qt::LeftButton);
  ASSERT_TRUE(toolbar->dragging());
  EXPECT_EQ(toolbar->previewEdge(), ToolbarEdge::top) << "still nearest to the top";
  const QPoint near_left = picture->mapToGlobal(QPoint(12, 400));
  send_mouse(handle, QEvent::MouseMove, near_left, Qt::LeftButton);
  ASSERT_EQ(toolbar->previewEdge(), ToolbarEdge::left);
  ASSERT_TRUE(toolbar->previewFraction().has_value());
  const double previewed = *toolbar->previewFraction();
  EXPECT_GT(previewed, 0.0);
  EXPECT_LT(previewed, 1.0);
  ASSERT_NE(toolbar->dragPreview(), nullptr);
  EXPECT_TRUE(toolbar->dragPreview()->isVisible());
  EXPECT_EQ(toolbar->dragPreview()->x(), 0);
  EXPECT_GT(toolbar->dragPreview()->height(), toolbar->dragPreview()->width()) << "laid along the left edge";
  EXPECT_NE(window->findChild<QLabel*>(QStringLiteral("ToolbarDragFeedback")), nullptr);

  // A sync while dragging waits for the drop.
  runtime::Task<void> syncing = toolbar->syncDocking(true);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, syncing));
  EXPECT_EQ(toolbar->edge(), ToolbarEdge::top);

  send_mouse(handle, QEvent::MouseButtonRelease, near_left, Qt::NoButton);
  settle();
  QCoreApplication::processEvents();
  EXPECT_FALSE(toolbar->dragging());
  EXPECT_FALSE(toolbar->dragPreview()->isVisible());
  EXPECT_EQ(toolbar->edge(), ToolbarEdge::left);
  EXPECT_DOUBLE_EQ(toolbar->fraction(), previewed);
  EXPECT_EQ(toolbar->x(), 0);
  EXPECT_GT(toolbar->height(), toolbar->width());
  const auto stored = velmora::testing::run_python(
      "import sys, tomllib\nwith open(sys.argv[1], 'rb') as f:\n    o = tomllib.load(f)['options']\n"
      "print(o['remote-menubar-edge'], repr(float(o['remote-menubar-frac'])) == o['remote-menubar-frac'],\n"
      "      float(o['remote-menubar-frac']), 'remote-menubar-drag-x' in o)\n",
      {(home.path() / "Library/Preferences/com.quorvel.Velmora/peers/123456789.toml").string()});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "left True " + fractionText(previewed) + " False\n");

  // A toolbar made again for the session starts where the drop left it.
  make_toolbar();
  EXPECT_EQ(toolbar->edge(), ToolbarEdge::left);
  EXPECT_DOUBLE_EQ(toolbar->fraction(), previewed);
}

// Without multi-edge docking the handle moves the toolbar sideways only, within the stored drag bounds, and the
// drop stores the fraction as "remote-menubar-drag-x" too. In the product the group itself is dragged, live, and
// nothing is stored.
TEST_F(RemoteToolbarTest, ASidewaysDragStaysAtTheTopWithinTheBoundsAndTheProductStoresNothing) {
  set_local_option("remote-menubar-drag-left", "0.2");
  set_local_option("remote-menubar-drag-right", "0.6");
  open(false, "Linux", one_display());
  EXPECT_EQ(toolbar->dragBounds(), (std::pair<double, double>{0.2, 0.6}));
  QWidget* handle = toolbar->dragHandle();
  ASSERT_NE(handle, nullptr);
  const QPoint down = handle->mapToGlobal(handle->rect().center());
  send_mouse(handle, QEvent::MouseButtonPress, down, Qt::LeftButton);
  const QPoint far = picture->mapToGlobal(QPoint(picture->width() - 2, picture->height() - 2));
  send_mouse(handle, QEvent::MouseMove, far, Qt::LeftButton);
  EXPECT_EQ(toolbar->previewEdge(), ToolbarEdge::top);
  EXPECT_DOUBLE_EQ(toolbar->previewFraction().value_or(-1), 0.6);
  send_mouse(handle, QEvent::MouseButtonRelease, far, Qt::NoButton);
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(toolbar->edge(), ToolbarEdge::top);
  EXPECT_DOUBLE_EQ(toolbar->fraction(), 0.6);
  EXPECT_EQ(toolbar->y(), 0);
  auto read_peer = [this](const std::string& key) {
    runtime::Task<std::string> reading = [](bridge::ParlaneImpl& core, bridge::SessionId id,
                                            std::string k) -> runtime::Task<std::string> {
      bridge::CoreFuture<std::optional<std::string>> r = core.sessionGetOption(id, k);
      bridge::CoreResult<std::optional<std::string>> v = co_await std::move(r);
      co_return v && *v ? **v : std::string();
    }(*impl, ffi->sessionId(), key);
    EXPECT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, reading));
    return std::string(reading.result());
  };
  EXPECT_EQ(read_peer("remote-menubar-drag-x"), "0.6");
  EXPECT_EQ(read_peer("remote-menubar-edge"), "top");

  // The product: the group dragged sideways moves the toolbar at once; the drop stores nothing new.
  TearDown();
  SetUp();
  open(true, "Linux", one_display());
  QWidget* group = toolbar->showHideGroup();
  const std::string stored_before = read_peer("remote-menubar-frac");
  const double before = toolbar->fraction();
  const int x_before = toolbar->x();
  const QPoint grip = group->mapToGlobal(QPoint(2, group->height() / 2));
  send_mouse(group, QEvent::MouseButtonPress, grip, Qt::LeftButton);
  send_mouse(group, QEvent::MouseMove, grip - QPoint(150, 0), Qt::LeftButton);
  EXPECT_LT(toolbar->fraction(), before);
  EXPECT_LT(toolbar->x(), x_before);
  EXPECT_FALSE(toolbar->dragging());
  EXPECT_FALSE(toolbar->dragPreview()->isVisible());
  send_mouse(group, QEvent::MouseButtonRelease, grip - QPoint(150, 0), Qt::NoButton);
  settle();
  EXPECT_FALSE(toolbar->previewFraction().has_value());
  EXPECT_EQ(read_peer("remote-menubar-frac"), stored_before);
}


// Virtual displays of an installed Windows peer with the first driver: four entries under "Virtual display" in the
// display menu; plugging one in reaches the loopback peer, whose platform additions then list it, and the next
// opening shows it checked; "Plug out all" empties the list. While privacy mode is on every entry is disabled.
TEST_F(RemoteToolbarTest, VirtualDisplaysPluggedInFromTheDisplayMenuAreReportedBackByTheLoopbackPeer) {
  ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
  backdoor->parlane_test_script_remote_side(false);
  env.isProduct = [] { return false; };
  start("123456789");
  for (int i = 0; i < 20 && !ffi->ffiModel().pi.infoReceived; ++i) drive(50);
  ASSERT_TRUE(ffi->ffiModel().pi.infoReceived);
  models::initSharedStates(ffi->context().registry, ffi->id());
  models::PeerInfo& pi = ffi->ffiModel().pi;
  pi.platform = "Windows";
  pi.platformAdditions["is_installed"] = true;
  pi.platformAdditions["idd_impl"] = "parlane_idd";
  make_toolbar();
  auto plugged = [&pi] { return pi.ParlaneVirtualDisplays(); };
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  QMenu* sub = menu->findChild<QMenu*>(QStringLiteral("VirtualDisplayMenu"));
  ASSERT_NE(sub, nullptr);
  for (int i = 1; i <= 4; ++i) {
    QAction* entry = action(sub, QStringLiteral("Virtual display %1").arg(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_FALSE(entry->isChecked());
    EXPECT_TRUE(entry->isEnabled());
  }
  action(sub, QStringLiteral("Virtual display 2"))->trigger();
  menu->close();
  for (int i = 0; i < 40 && plugged().empty(); ++i) drive(25);
  EXPECT_EQ(plugged(), std::vector<int64_t>{2});
  EXPECT_EQ(received().back(), (nlohmann::json{{"kind", "toggle_virtual_display"}, {"index", 2}, {"on", true}}));
  menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(action(menu, QStringLiteral("Virtual display 2"))->isChecked());
  QAction* all = action(menu, QStringLiteral("Plug out all"));
  ASSERT_NE(all, nullptr);
  all->trigger();
  menu->close();
  for (int i = 0; i < 40 && !plugged().empty(); ++i) drive(25);
  EXPECT_TRUE(plugged().empty());
  models::PrivacyModeState::set(ffi->context().registry, ffi->id(), "privacy_mode_impl_mag");
  menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(action(menu, QStringLiteral("Virtual display 1"))->isEnabled());
  EXPECT_FALSE(action(menu, QStringLiteral("Plug out all"))->isEnabled());
  menu->close();
}

// The cursor toggles of a two-display peer: following the remote cursor locks "Show remote cursor" (disabled on
// the next opening); "Zoom cursor" is offered outside the "original" view style only.
TEST_F(RemoteToolbarTest, TheCursorTogglesFollowThePeerAndFollowingLocksTheShowRow) {
  open(false, "Linux", two_displays());
  models::initSharedStates(ffi->context().registry, ffi->id());
  auto style = [this](const std::string& chosen) {
    runtime::Task<bool> choosing = models::chooseViewStyle(*ffi, chosen);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, choosing));
  };
  style("adaptive");
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  for (const char* label : {"Show remote cursor", "Follow remote cursor", "Follow remote window focus", "Zoom cursor"}) {
    EXPECT_NE(action(menu, QString::fromLatin1(label)), nullptr) << label;
  }
  EXPECT_TRUE(action(menu, QStringLiteral("Show remote cursor"))->isEnabled());
  action(menu, QStringLiteral("Follow remote cursor"))->trigger();
  menu->close();
  settle();
  EXPECT_TRUE(impl->sessionGetToggleOptionSync(ffi->sessionId(), "follow-remote-cursor").value_or(false));
  style("original");
  menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(action(menu, QStringLiteral("Show remote cursor")), nullptr);
  EXPECT_FALSE(action(menu, QStringLiteral("Show remote cursor"))->isEnabled()) << "locked while following";
  EXPECT_TRUE(action(menu, QStringLiteral("Show remote cursor"))->isChecked()) << "following shows the cursor";
  EXPECT_TRUE(action(menu, QStringLiteral("Follow remote cursor"))->isChecked());
  EXPECT_EQ(action(menu, QStringLiteral("Zoom cursor")), nullptr);
  menu->close();
}

// "Adjust Window" outside the product: offered in the "original" style with one remote session open, it sizes the
// window to the display at the canvas scale plus the window's own parts; with two sessions open it is not offered.
TEST_F(RemoteToolbarTest, AdjustWindowSizesTheWindowToTheDisplayInTheOriginalStyle) {
  open(false, "Linux", nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 400}}}));
  models::RemoteCountState::init(ffi->context().registry);
  runtime::Task<bool> choosing = models::chooseViewStyle(*ffi, "original");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, choosing));
  settle();
  QCoreApplication::processEvents();
  const QSize chrome = window->size() - picture->size();
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  QAction* adjust = action(menu, QStringLiteral("Adjust Window"));
  ASSERT_NE(adjust, nullptr);
  adjust->trigger();
  menu->close();
  settle();
  QCoreApplication::processEvents();
  const double scale = ffi->canvasModel().scale();
  EXPECT_EQ(window->width(), static_cast<int>(std::lround(640 * scale)) + chrome.width());
  EXPECT_EQ(window->height(), static_cast<int>(std::lround(400 * scale)) + chrome.height());

  models::RemoteCountState::find(ffi->context().registry)->set(2);
  menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(action(menu, QStringLiteral("Adjust Window")), nullptr);
  menu->close();
}


// The keyboard menu's trackpad speed (outside the product, with the keyboard granted) opens the session's speed
// dialog; an Android peer of 1.2.7 or later gets the phone's buttons, which reach the peer as keys, an older one
// does not.
TEST_F(RemoteToolbarTest, TheKeyboardMenuOpensTheTrackpadDialogAndAndroidPeersGetThePhoneButtons) {
  open(false, "Linux", one_display());
  QMenu* menu = open_menu(QStringLiteral("ToolbarKeyboard"));
  ASSERT_NE(menu, nullptr);
  QAction* speed = action(menu, QStringLiteral("Trackpad speed"));
  ASSERT_NE(speed, nullptr);
  EXPECT_TRUE(speed->isEnabled());
  EXPECT_EQ(action(menu, QStringLiteral("Home")), nullptr);
  const std::size_t dialogs = overlay.shown.size();
  speed->trigger();
  menu->close();
  settle();
  QCoreApplication::processEvents();
  settle();
  EXPECT_EQ(overlay.shown.size(), dialogs + 1) << "the trackpad-speed dialog";

  struct Case {
    const char* version;
    bool buttons;
  };
  for (const Case& c : {Case{"1.2.6", false}, Case{"1.2.7", true}}) {
    SCOPED_TRACE(c.version);
    TearDown();
    SetUp();
    env.isProduct = [] { return false; };
    start("123456789");
    nlohmann::json info = models::testing::peer_info_event(one_display());
    info["platform"] = "Android";
    info["version"] = c.version;
    push(info);
    make_toolbar();
    menu = open_menu(QStringLiteral("ToolbarKeyboard"));
    ASSERT_NE(menu, nullptr);
    for (const char* label : {"Back", "Home", "Apps", "Volume up", "Volume down", "Power"}) {
      EXPECT_EQ(action(menu, QString::fromLatin1(label)) != nullptr, c.buttons) << label;
    }
    if (c.buttons) {
      const std::size_t before = received().size();
      action(menu, QStringLiteral("Power"))->trigger();
      menu->close();
      settle();
      EXPECT_GT(received().size(), before) << "the power button reached the peer";
    } else {
      menu->close();
    }
  }
}


// The keyboard menu's "Local keyboard type": absent on this controller whatever the peer; where the local platform
// asks a "Mac OS" peer, a divider and the entry with the type the window last read, off while view-only, and its
// press shows the chooser, whose choice the entry then names.
TEST_F(RemoteToolbarTest, TheLocalKeyboardTypeEntryShowsOnlyWhereThePlatformAsksAndOpensTheChooser) {
  open(false, "Mac OS", one_display());
  QMenu* menu = open_menu(QStringLiteral("ToolbarKeyboard"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("LocalKeyboardType")), nullptr) << "this controller never asks";
  menu->close();

  struct Case {
    const char* platform;
    bool viewOnly;
    bool shown;
  };
  // The choice is the window's: the case that makes one comes last.
  for (const Case& c : {Case{"Mac OS", true, true}, Case{"Windows", false, false}, Case{"Mac OS", false, true}}) {
    SCOPED_TRACE(std::string(c.platform) + (c.viewOnly ? " view-only" : ""));
    TearDown();
    SetUp();
    kb_platform = [](const std::string& peer) { return peer == "Mac OS" ? std::string("Linux") : std::string(); };
    env.isProduct = [] { return false; };
    start("123456789");
    nlohmann::json info = models::testing::peer_info_event(one_display());
    info["platform"] = c.platform;
    push(info);
    if (c.viewOnly) ffi->ffiModel().setViewOnly(ffi->id(), true);
    make_toolbar();
    menu = open_menu(QStringLiteral("ToolbarKeyboard"));
    ASSERT_NE(menu, nullptr);
    QAction* entry = menu->findChild<QAction*>(QStringLiteral("LocalKeyboardType"));
    ASSERT_EQ(entry != nullptr, c.shown);
    if (entry == nullptr) {
      menu->close();
      continue;
    }
    EXPECT_EQ(entry->text().toStdString(), "Local keyboard type: ");
    EXPECT_EQ(entry->isEnabled(), !c.viewOnly);
    const QList<QAction*> actions = menu->actions();
    const qsizetype at = actions.indexOf(entry);
    ASSERT_GT(at, 0);
    EXPECT_TRUE(actions[at - 1]->isSeparator()) << "a divider before the entry";
    if (c.viewOnly) {
      menu->close();
      continue;
    }
    const std::size_t dialogs = overlay.shown.size();
    entry->trigger();
    menu->close();
    settle();
    QCoreApplication::processEvents();
    settle();
    EXPECT_EQ(overlay.shown.size(), dialogs + 1) << "the chooser";
    // A choice the core holds is what the entry names next time.
    runtime::Task<bool> storing = storeKbLayoutType(*impl, kbLayoutTypeOf(ffi->context().registry), kKbLayoutIso);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
    menu = open_menu(QStringLiteral("ToolbarKeyboard"));
    ASSERT_NE(menu, nullptr);
    entry = menu->findChild<QAction*>(QStringLiteral("LocalKeyboardType"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text().toStdString(), "Local keyboard type: ISO");
    menu->close();
  }
}

// "Relative mouse mode" is offered outside the product to a peer that supports it, while the session controls the
// peer; a switch the model refuses (the view has not reported its size) leaves the item off at the next opening.
TEST_F(RemoteToolbarTest, RelativeMouseModeIsOfferedToASupportedPeerAndARefusedSwitchStaysOff) {
  struct Case {
    bool product;
    const char* platform;
    const char* version;
    bool viewOnly;
    bool offered;
  };
  const Case cases[] = {{false, "Windows", "1.4.5", false, true}, {false, "Mac OS", "1.5.0", false, true},
                        {true, "Windows", "1.4.5", false, false}, {false, "Linux", "1.4.9", false, false},
                        {false, "Windows", "1.4.4", false, false}, {false, "Windows", "1.4.5", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.version + (c.product ? " product" : "") + (c.viewOnly ? " view-only" : ""));
    TearDown();
    SetUp();
    env.isProduct = [product = c.product] { return product; };
    start("123456789");
    nlohmann::json info = models::testing::peer_info_event(one_display());
    info["platform"] = c.platform;
    info["version"] = c.version;
    push(info);
    if (c.viewOnly) ffi->ffiModel().setViewOnly(ffi->id(), true);
    make_toolbar();
    QMenu* menu = open_menu(QStringLiteral("ToolbarKeyboard"));
    ASSERT_NE(menu, nullptr);
    QAction* relative = action(menu, QStringLiteral("Relative mouse mode"));
    EXPECT_EQ(relative != nullptr, c.offered);
    if (relative == nullptr) {
      menu->close();
      continue;
    }
    EXPECT_TRUE(relative->isCheckable());
    EXPECT_FALSE(relative->isChecked());
    relative->trigger();
    menu->close();
    settle();
    EXPECT_FALSE(ffi->inputModel().relativeMouseMode.get());
    bool told = false;
    for (const common::Toast& t : toasts.toasts().get()) told = told || t.text == "rel-mouse-not-ready-tip";
    EXPECT_TRUE(told) << "the refusal's toast";
    menu = open_menu(QStringLiteral("ToolbarKeyboard"));
    ASSERT_NE(menu, nullptr);
    relative = action(menu, QStringLiteral("Relative mouse mode"));
    ASSERT_NE(relative, nullptr);
    EXPECT_FALSE(relative->isChecked()) << "the refused switch shows the old state";
    menu->close();
  }
}


// An Android peer gets the mobile-actions button, which shows or hides the phone's panel and keeps the choice as the
// local UI option "showMobileActions"; other peers do not.
TEST_F(RemoteToolbarTest, TheMobileActionsButtonTogglesThePhonesPanelForAndroidPeersOnly) {
  open(false, "Linux", one_display());
  EXPECT_EQ(toolbar->button(QStringLiteral("ToolbarMobileActions")), nullptr);
  TearDown();
  SetUp();
  open(false, "Android", one_display());
  QToolButton* mobile = toolbar->button(QStringLiteral("ToolbarMobileActions"));
  ASSERT_NE(mobile, nullptr);
  const bool before = ffi->dialogManager().mobileActionsOverlayVisible().get();
  mobile->click();
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(ffi->dialogManager().mobileActionsOverlayVisible().get(), !before);
  EXPECT_EQ(impl->getLocalUiOption("showMobileActions").value_or(""), before ? "N" : "Y");
  ASSERT_NE(toolbar->button(QStringLiteral("ToolbarMobileActions")), nullptr) << "the row follows the panel";
  toolbar->button(QStringLiteral("ToolbarMobileActions"))->click();
  settle();
  EXPECT_EQ(ffi->dialogManager().mobileActionsOverlayVisible().get(), before);
  EXPECT_EQ(impl->getLocalUiOption("showMobileActions").value_or(""), before ? "Y" : "N");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

TEST(CollapseFrames, TheFadeFollowsItsCubicCurvesAndTheSlideEndsInPlace) {
  struct Case {
    double progress;
    CollapseFrame expected;
  } cases[] = {
      {0.0, {1.0, 0.0, -0.08, 0.0}},
      {0.5, {0.875, 0.875, -0.01, 0.875}},  // ease-in 0.5^3, ease-out 1 - 0.5^3
      {0.25, {1 - 0.015625, 1 - 0.421875, -0.08 * 0.421875, 1 - 0.421875}},
      {1.0, {0.0, 1.0, 0.0, 1.0}},
      {1.5, {0.0, 1.0, 0.0, 1.0}},  // past its time it stays at the end
  };
  for (const Case& c : cases) {
    const CollapseFrame f = collapseFrameAt(c.progress);
    EXPECT_NEAR(f.outgoingOpacity, c.expected.outgoingOpacity, 1e-12) << c.progress;
    EXPECT_NEAR(f.incomingOpacity, c.expected.incomingOpacity, 1e-12) << c.progress;
    EXPECT_NEAR(f.incomingOffset, c.expected.incomingOffset, 1e-12) << c.progress;
    EXPECT_NEAR(f.turn, c.expected.turn, 1e-12) << c.progress;
  }
}

// In the product the old content fades out and the new fades in over 220 ms of the session's clock, the collapse
// arrow turning meanwhile; the fade lets the pointer through to the toolbar, already in its new state. With reduced
// motion, and outside the product, the change is immediate.
TEST_F(RemoteToolbarTest, TheProductFadesBetweenExpandedAndCollapsedAndTurnsTheArrow) {
  open(true, "Linux", one_display());
  CollapseTransition* fade = toolbar->collapseTransition();
  ASSERT_NE(fade, nullptr);
  const int expanded_width = toolbar->width();
  const QImage expanded_arrow = toolbar->button(QStringLiteral("ToolbarCollapse"))->icon().pixmap(20).toImage();
  toolbar->button(QStringLiteral("ToolbarCollapse"))->click();
  settle();
  ASSERT_TRUE(state->collapse.get());
  ASSERT_TRUE(fade->running());
  EXPECT_TRUE(fade->isVisible());
  EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_LT(toolbar->width(), expanded_width) << "the toolbar is collapsed under the fade";
  EXPECT_TRUE(fade->geometry().contains(toolbar->geometry()));
  scheduler.advance(std::chrono::milliseconds(110));
  settle();
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(fade->progress(), 0.5);
  EXPECT_DOUBLE_EQ(fade->frame().outgoingOpacity, 0.875);
  const QImage middle_arrow = toolbar->button(QStringLiteral("ToolbarCollapse"))->icon().pixmap(20).toImage();
  EXPECT_NE(middle_arrow, expanded_arrow) << "the arrow turns";
  const QImage middle = window->grab().toImage();
  scheduler.advance(std::chrono::milliseconds(120));
  settle();
  QCoreApplication::processEvents();
  EXPECT_FALSE(fade->running());
  EXPECT_FALSE(fade->isVisible());
  const QImage collapsed_arrow = toolbar->button(QStringLiteral("ToolbarCollapse"))->icon().pixmap(20).toImage();
  EXPECT_NE(collapsed_arrow, middle_arrow);
  const QImage after = window->grab().toImage();
  EXPECT_NE(after, middle) << "the fade was drawn over the page";

  // Reduced motion: expanded at once, and looking as the fade ends.
  toolbar->setReducedMotion(true);
  toolbar->button(QStringLiteral("ToolbarCollapse"))->click();
  settle();
  EXPECT_FALSE(state->collapse.get());
  EXPECT_FALSE(fade->running());
  EXPECT_FALSE(fade->isVisible());
  EXPECT_EQ(toolbar->width(), expanded_width);
  toolbar->setReducedMotion(false);
  toolbar->button(QStringLiteral("ToolbarCollapse"))->click();
  settle();
  scheduler.advance(std::chrono::milliseconds(230));
  settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(window->grab().toImage(), after) << "a fade ends on the collapsed toolbar as it is drawn without one";
}

TEST_F(RemoteToolbarTest, OutsideTheProductTheToolbarChangesWithoutAFade) {
  open(false, "Linux", one_display());
  EXPECT_EQ(toolbar->collapseTransition(), nullptr);
  toolbar->button(QStringLiteral("ToolbarCollapse"))->click();
  settle();
  EXPECT_TRUE(state->collapse.get());
  EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("ToolbarCollapseTransition")), nullptr);
}

// A press anywhere outside the open menus (here on the picture, through the window system's pointer path) closes
// the product's menu and the submenu open from it, and the toolbar no longer counts a menu as open.
TEST_F(RemoteToolbarTest, InTheProductAPressOutsideClosesEveryOpenMenu) {
  open(true, "Linux", one_display());
  QPointer<QMenu> menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(menu->isVisible());
  QPointer<QMenu> quality = menu->findChild<QMenu*>(QStringLiteral("ImageQualityMenu"));
  ASSERT_NE(quality, nullptr);
  menu->setActiveAction(quality->menuAction());
  quality->popup(menu->mapToGlobal(menu->rect().topRight()));
  QCoreApplication::processEvents();
  ASSERT_TRUE(quality->isVisible());
  const QPoint outside = picture->mapTo(window.get(), picture->rect().bottomLeft() + QPoint(20, -20));
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, outside);
  QCoreApplication::processEvents();
  // A closed menu deletes itself.
  EXPECT_TRUE(quality.isNull() || !quality->isVisible());
  EXPECT_TRUE(menu.isNull() || !menu->isVisible());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  // The idle collapse runs again: no menu holds it off.
  drive(15100);
  EXPECT_TRUE(state->collapse.get());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// "Custom" image quality in the product opens the product's own quality panel ("自定义画质"), leaving the stored
// quality as it was; its "应用" writes the bitrate the panel shows.
TEST_F(RemoteToolbarTest, TheProductsCustomQualityOpensItsQualityPanelWithoutStoringCustom) {
  open(true, "Linux", one_display());
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  QAction* custom = action(menu, QStringLiteral("Custom"));
  ASSERT_NE(custom, nullptr);
  custom->trigger();
  for (int i = 0; i < 20 && top() == nullptr; ++i) {
    settle();
    QCoreApplication::processEvents();
  }
  ASSERT_NE(top(), nullptr) << "no panel opened";
  const std::vector<std::string> texts = common::shown_texts(*top());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "自定义画质"), texts.end());
  runtime::Task<std::optional<std::string>> reading =
      [](bridge::CoreFuture<std::optional<std::string>> f) -> runtime::Task<std::optional<std::string>> {
    bridge::CoreResult<std::optional<std::string>> r = co_await std::move(f);
    co_return r ? *r : std::nullopt;
  }(impl->sessionGetImageQuality(ffi->sessionId()));
  EXPECT_NE(await(reading).value_or(""), "custom");
  const common::ButtonNode* apply = common::find_button(*top(), "应用");
  ASSERT_NE(apply, nullptr);
  auto pressing = apply->on_pressed;
  pressing();
  settle();
  EXPECT_EQ(top(), nullptr) << "applied and closed";
  EXPECT_FALSE(backdoor->calls_of("session_set_custom_image_quality").empty());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// The other virtual-display driver counts its displays: "+" and "-" in the display menu plug one in or out on the
// loopback peer (set to that driver), which reports the new count; "Plug out all" takes them all; four is the most.
TEST_F(RemoteToolbarTest, TheCountingVirtualDisplayDriverAddsAndRemovesOneAtATimeOnTheLoopbackPeer) {
  ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
  ::setenv("PARLANE_LOOPBACK_IDD", "amyuni", 1);
  backdoor->parlane_test_script_remote_side(false);
  env.isProduct = [] { return false; };
  start("123456789");
  for (int i = 0; i < 20 && !ffi->ffiModel().pi.infoReceived; ++i) drive(50);
  ASSERT_TRUE(ffi->ffiModel().pi.infoReceived);
  models::initSharedStates(ffi->context().registry, ffi->id());
  models::PeerInfo& pi = ffi->ffiModel().pi;
  pi.platform = "Windows";
  pi.platformAdditions["is_installed"] = true;
  pi.platformAdditions["idd_impl"] = "amyuni_idd";
  make_toolbar();
  auto press = [&](const char* name) {
    QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
    ASSERT_NE(menu, nullptr);
    auto* b = menu->findChild<QToolButton*>(QString::fromLatin1(name));
    ASSERT_NE(b, nullptr) << name;
    ASSERT_TRUE(b->isEnabled()) << name;
    b->click();
    if (toolbar->shownMenu() != nullptr) toolbar->shownMenu()->close();
  };
  auto count_becomes = [&](int64_t n) {
    for (int i = 0; i < 40 && pi.amyuniVirtualDisplayCount() != n; ++i) drive(25);
    return pi.amyuniVirtualDisplayCount() == n;
  };
  press("VirtualDisplayAdd");
  EXPECT_TRUE(count_becomes(1));
  EXPECT_EQ(received().back(), (nlohmann::json{{"kind", "toggle_virtual_display"}, {"index", 0}, {"on", true}}));
  press("VirtualDisplayAdd");
  EXPECT_TRUE(count_becomes(2));
  press("VirtualDisplayRemove");
  EXPECT_TRUE(count_becomes(1));
  QMenu* menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  auto* shown = menu->findChild<QLabel*>(QStringLiteral("VirtualDisplayCountText"));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), QStringLiteral("1"));
  action(menu, QStringLiteral("Plug out all"))->trigger();
  menu->close();
  EXPECT_TRUE(count_becomes(0));
  for (int n = 1; n <= 4; ++n) {
    press("VirtualDisplayAdd");
    EXPECT_TRUE(count_becomes(n)) << n;
  }
  menu = open_menu(QStringLiteral("ToolbarDisplay"));
  ASSERT_NE(menu, nullptr);
  auto* add = menu->findChild<QToolButton*>(QStringLiteral("VirtualDisplayAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_FALSE(add->isEnabled()) << "four is the most";
  menu->close();
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
