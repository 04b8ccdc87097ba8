// The cross-network card against the stand-in core, offscreen on the manual scheduler: it takes no space until
// the core says the feature exists, keeps its last good state through answers that are no object, runs its
// product commands one at a time with the core's answer as the message, copies the invitation with its notice,
// and connects, favours, reorders and removes saved devices as the card's rules say.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEasingCurve>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_remote.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using nlohmann::json;

class VelmoraRemoteCardTest : public common::testing::CoreDialogFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    CoreDialogFixture::SetUp();
  }
  void TearDown() override {
    card.reset();
    CoreDialogFixture::TearDown();
  }
  void command(const json& c) { ASSERT_TRUE(backdoor->parlane_test_product(c.dump().c_str())) << c; }

  void open_card(bool connect_mode) {
    VelmoraRemoteCardDeps deps;
    deps.theme = common::MyTheme::lightTheme();
    deps.dialogs = &manager;
    deps.reduceMotion = reduce_motion;
    deps.state.core = [this] { return impl.get(); };
    deps.state.scheduler = &scheduler;
    deps.state.unlocked = [this] { return unlocked; };
    deps.state.unlock = [this]() -> runtime::Task<void> {
      ++unlock_runs;
      unlocked = unlock_succeeds;
      co_return;
    };
    deps.state.copy = [this](const std::string& text) {
      clipboard.push_back(text);
      return clipboard_works;
    };
    if (connect_mode) {
      deps.state.connectionStates = [this]() -> runtime::Task<std::map<std::string, std::string>> { co_return windows; };
      deps.state.showConnection = [this](std::string id) -> runtime::Task<bool> {
        shown.push_back(id);
        co_return window_answers;
      };
      // The home's connect: recorded, and held open until the test lets it end.
      deps.state.connect = [this](std::string id) -> runtime::Task<void> {
        opened.push_back(id);
        runtime::Completer<void> held(scheduler);
        connect_release.push_back(held);
        auto waited = held.task();
        co_await std::move(waited);
      };
    }
    card = std::make_unique<VelmoraRemoteCard>(std::move(deps));
    card->resize(640, 600);
    settle();
  }
  bool reduce_motion = true;
  void tick() {
    scheduler.advance(std::chrono::seconds(3));
    settle();
  }
  QPushButton* button(const QString& text) {
    for (QPushButton* b : card->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  std::vector<std::string> row_names() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<std::string> out;
    for (QWidget* row : card->findChildren<QWidget*>(QStringLiteral("velmora-remote-row"))) {
      out.push_back(row->accessibleName().toStdString());
    }
    return out;
  }
  // The main_set_common calls of one key, in order.
  std::vector<std::string> writes_of(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& call : backdoor->calls_of("main_set_common")) {
      const json& args = call["args"];
      if (args.is_object() && args.value("key", "") == key) out.push_back(args.value("value", ""));
    }
    return out;
  }
  VelmoraRemoteState& s() { return card->state(); }

  std::unique_ptr<VelmoraRemoteCard> card;
  std::map<std::string, std::string> windows;
  std::vector<std::string> shown, opened, clipboard;
  std::vector<runtime::Completer<void>> connect_release;
  bool unlocked = true, unlock_succeeds = true, clipboard_works = true, window_answers = false;
  int unlock_runs = 0;
};

TEST_F(VelmoraRemoteCardTest, TakesNoSpaceUntilAvailableAndKeepsItsLastGoodState) {
  backdoor->parlane_test_set_common("velmora-remote-state", R"({"available":false})");
  open_card(true);
  EXPECT_TRUE(card->isHidden());
  backdoor->parlane_test_set_common("velmora-remote-state",
                                    R"({"available":true,"component_ready":true,"peers":[{"id":"vlr-a","name":"Far"}]})");
  tick();
  EXPECT_FALSE(card->isHidden());
  EXPECT_EQ(row_names(), std::vector<std::string>{"Far"});
  // Answers that decode to no object change nothing and say nothing.
  for (const char* other : {"[1,2]", "42", "null"}) {
    backdoor->parlane_test_set_common("velmora-remote-state", other);
    tick();
    EXPECT_TRUE(s().message.empty()) << other;
    EXPECT_EQ(row_names(), std::vector<std::string>{"Far"}) << other;
  }
  // Empty or malformed answers: the read-failure message, the last good state stays, and a good read keeps it.
  for (const char* broken : {"", "{\"available\":"}) {
    backdoor->parlane_test_set_common("velmora-remote-state", broken);
    tick();
    EXPECT_EQ(s().message, "远程状态暂时无法读取，请稍后重试。") << broken;
    EXPECT_FALSE(card->isHidden());
  }
  backdoor->parlane_test_set_common("velmora-remote-state", R"({"available":true,"component_ready":true,"peers":[]})");
  tick();
  EXPECT_EQ(s().message, "远程状态暂时无法读取，请稍后重试。");
  EXPECT_TRUE(row_names().empty());
}

TEST_F(VelmoraRemoteCardTest, TheAccessSwitchWaitsForTheUnlockAndShowsTheCoresAnswer) {
  command({{"remote_component", "/nonexistent/velmora-component"}});
  open_card(false);
  ASSERT_FALSE(card->isHidden());
  auto* row = dynamic_cast<VelmoraAccessSwitch*>(card->findChild<QWidget*>(QStringLiteral("velmora-access-switch")));
  ASSERT_NE(row, nullptr);
  // The stand-in finds no mesh component there: the missing line, and the switch offers no change.
  EXPECT_FALSE(s().componentReady());
  EXPECT_FALSE(row->interactive());
  EXPECT_FALSE(card->findChild<QLabel*>(QStringLiteral("velmora-remote-missing"))->isHidden());
  backdoor->parlane_test_set_common("velmora-remote-state", R"({"available":true,"component_ready":true,"enabled":false})");
  tick();
  ASSERT_TRUE(row->interactive());
  EXPECT_EQ(row->accessibleDescription().toStdString(), "已关闭，仍可使用局域网连接。");
  // Locked settings and a cancelled unlock: nothing is written, the switch stays.
  unlocked = false;
  unlock_succeeds = false;
  QTest::mouseClick(row, Qt::LeftButton);
  settle();
  EXPECT_EQ(unlock_runs, 1);
  EXPECT_TRUE(writes_of("velmora-remote-enable").empty());
  EXPECT_FALSE(row->value());
  // The unlock succeeds: the value is written, and the core's reason stands as the message.
  unlock_succeeds = true;
  QTest::mouseClick(row, Qt::LeftButton);
  settle();
  EXPECT_EQ(writes_of("velmora-remote-enable"), std::vector<std::string>{"Y"});
  EXPECT_FALSE(s().message.empty());
  EXPECT_NE(s().message, "已保存") << "the stand-in cannot start a node without the component";
  EXPECT_FALSE(s().saving);
  // An empty answer reads "已保存".
  backdoor->parlane_test_set_common("velmora-setting-result", "");
  QTest::mouseClick(row, Qt::LeftButton);
  settle();
  EXPECT_EQ(s().message, "已保存");
}

TEST_F(VelmoraRemoteCardTest, CopyingTheInvitationShowsTheNoticeForTwoSeconds) {
  open_card(false);
  QPushButton* copy = button(QStringLiteral("复制连接信息"));
  ASSERT_NE(copy, nullptr);
  // None to give: the advice, nothing copied.
  runtime::start_detached(s().copyInvitation());
  settle();
  EXPECT_EQ(s().message, "请先开启允许远程直连，并确认后台服务可用。");
  EXPECT_TRUE(clipboard.empty());
  backdoor->parlane_test_set_common("velmora-remote-invitation", "VL1-abc");
  runtime::start_detached(s().copyInvitation());
  settle();
  EXPECT_EQ(clipboard, std::vector<std::string>{"VL1-abc"});
  EXPECT_TRUE(s().message.empty());
  EXPECT_TRUE(s().noticeShown);
  scheduler.advance(std::chrono::milliseconds(1500));
  runtime::start_detached(s().copyInvitation());  // a new copy restarts the two seconds
  settle();
  scheduler.advance(std::chrono::milliseconds(1500));
  settle();
  EXPECT_TRUE(s().noticeShown);
  scheduler.advance(std::chrono::milliseconds(600));
  settle();
  EXPECT_FALSE(s().noticeShown);
  clipboard_works = false;
  runtime::start_detached(s().copyInvitation());
  settle();
  EXPECT_EQ(s().message, "复制失败，请检查后台服务。");
}

// The notice fades on the card's clock: in over 180 ms and out over 900 ms, easing out; a copy during the fade-out
// turns it back from where it stands; under reduced motion it shows and hides at once.
TEST_F(VelmoraRemoteCardTest, TheCopiedNoticeFadesInAndOutOnTheClock) {
  reduce_motion = false;
  open_card(false);
  backdoor->parlane_test_set_common("velmora-remote-invitation", "VL1-abc");
  auto advance = [this](int ms) {
    scheduler.advance(std::chrono::milliseconds(ms));
    settle();
  };
  const QEasingCurve out(QEasingCurve::OutCubic);
  EXPECT_EQ(card->noticeOpacity(), 0.0);
  runtime::start_detached(s().copyInvitation());
  settle();
  ASSERT_TRUE(s().noticeShown);
  EXPECT_EQ(card->noticeOpacity(), 0.0) << "the fade starts from nothing";
  advance(96);  // six frames
  EXPECT_NEAR(card->noticeOpacity(), out.valueForProgress(96.0 / 180), 1e-9);
  advance(96);
  EXPECT_EQ(card->noticeOpacity(), 1.0);
  // Two seconds after the copy the notice goes, over 900 ms.
  advance(2000 - 192);
  ASSERT_FALSE(s().noticeShown);
  advance(448);  // 28 frames
  EXPECT_NEAR(card->noticeOpacity(), 1.0 - out.valueForProgress(448.0 / 900), 1e-9);
  // A copy now turns it back up from where it stands, over the fade-in's time.
  const double standing = card->noticeOpacity();
  runtime::start_detached(s().copyInvitation());
  settle();
  ASSERT_TRUE(s().noticeShown);
  EXPECT_NEAR(card->noticeOpacity(), standing, 1e-9);
  advance(96);
  EXPECT_NEAR(card->noticeOpacity(), standing + (1 - standing) * out.valueForProgress(96.0 / 180), 1e-9);
  advance(96);
  EXPECT_EQ(card->noticeOpacity(), 1.0);
  advance(2000 - 192 + 912);
  EXPECT_EQ(card->noticeOpacity(), 0.0);
  EXPECT_FALSE(s().noticeShown);
}

TEST_F(VelmoraRemoteCardTest, UnderReducedMotionTheNoticeShowsAndGoesAtOnce) {
  open_card(false);  // reduced motion
  backdoor->parlane_test_set_common("velmora-remote-invitation", "VL1-abc");
  runtime::start_detached(s().copyInvitation());
  settle();
  EXPECT_EQ(card->noticeOpacity(), 1.0);
  scheduler.advance(std::chrono::milliseconds(2000));
  settle();
  EXPECT_EQ(card->noticeOpacity(), 0.0);
}

TEST_F(VelmoraRemoteCardTest, ImportSendsThePastedTextAndClearsTheFieldOnlyOnSuccess) {
  open_card(true);
  auto* field = card->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->accessibleName().toStdString(), "对方的远程连接信息");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  QPushButton* add = button(QStringLiteral("添加远程设备"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->height(), 48);
  EXPECT_EQ(add->width(), 136);
  EXPECT_EQ(VelmoraRemoteCard::importButtonWidth(2.0), 220);
  // The stand-in refuses a text that is no invitation: the text stays, the answer shows.
  field->setText(QStringLiteral("  not an invitation "));
  add->click();
  settle();
  EXPECT_EQ(writes_of("velmora-remote-import"), std::vector<std::string>{"***"}) << "the log keeps no pasted text";
  EXPECT_EQ(s().invitation, "  not an invitation ") << "what is sent: the field's text, unchanged";
  EXPECT_EQ(field->text().toStdString(), "  not an invitation ");
  EXPECT_FALSE(s().message.empty());
  EXPECT_NE(s().message, "已保存");
  backdoor->parlane_test_set_common("velmora-setting-result", "");
  field->setText(QStringLiteral("VL1-xyz"));
  add->click();
  settle();
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(s().message, "已保存");
}

TEST_F(VelmoraRemoteCardTest, SavedDevicesConnectOnceFavourReorderAndRemove) {
  command({{"remote_peers", json::array({{{"id", "vlr-a"}, {"name", "Alpha"}, {"online", true}},
                                         {{"id", "vlr-b"}, {"name", "Beta"}, {"platform", "Linux"}}})}});
  open_card(true);
  ASSERT_EQ(row_names(), (std::vector<std::string>{"Alpha", "Beta"}));
  const auto peers = s().peers();
  EXPECT_EQ(s().subtitle(peers[0]), "电脑 · 跨网直连");
  EXPECT_EQ(s().subtitle(peers[1]), "Linux · 跨网直连");
  // Two quick clicks: one session; the second asks for the window and says it is still opening.
  runtime::start_detached(s().connectPeer("vlr-a"));
  settle();
  EXPECT_EQ(s().subtitle(peers[0]), "电脑 · 跨网直连 · 正在连接");
  runtime::start_detached(s().connectPeer("vlr-a"));
  settle();
  EXPECT_EQ(opened, std::vector<std::string>{"vlr-a"});
  EXPECT_EQ(shown, std::vector<std::string>{"vlr-a"});
  EXPECT_EQ(s().message, "连接窗口正在打开，请稍候。");
  connect_release.front().complete();
  settle();
  EXPECT_TRUE(s().opening.empty());
  windows = {{"vlr-b", "attention"}};
  tick();
  EXPECT_EQ(s().subtitle(peers[1]), "Linux · 跨网直连 · 待处理");
  runtime::start_detached(s().connectPeer("vlr-b"));
  settle();
  EXPECT_EQ(s().message, "暂时无法显示连接窗口，请稍后重试。");
  EXPECT_EQ(opened.size(), 1u);
  // The star toggles the id in the core's favourites.
  runtime::start_detached(s().toggleFavorite("vlr-b"));
  settle();
  EXPECT_EQ(s().favorites, std::set<std::string>{"vlr-b"});
  // A reorder writes the ids in their new order, which the next refreshes keep.
  runtime::start_detached(s().reorder(1, 0));
  settle();
  EXPECT_EQ(impl->mainGetLocalOption("velmora-remote-order").value_or(""), R"(["vlr-b","vlr-a"])");
  tick();
  EXPECT_EQ(row_names(), (std::vector<std::string>{"Beta", "Alpha"}));
  // Removal: the confirmation, the forget step, then the removal.
  QPushButton* remove = nullptr;
  for (QWidget* row : card->findChildren<QWidget*>(QStringLiteral("velmora-remote-row"))) {
    if (row->accessibleName() == QStringLiteral("Alpha")) {
      for (QPushButton* b : row->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("删除")) remove = b;
      }
    }
  }
  ASSERT_NE(remove, nullptr);
  remove->click();
  settle();
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_EQ(common::shown_texts(top()).front(), "移除远程设备");
  press("删除");
  EXPECT_EQ(writes_of("velmora-forget-peer"), std::vector<std::string>{"vlr-a"});
  EXPECT_EQ(writes_of("velmora-remote-remove"), std::vector<std::string>{"vlr-a"});
  EXPECT_EQ(s().message, "已保存");
  EXPECT_EQ(row_names(), std::vector<std::string>{"Beta"});
}

TEST_F(VelmoraRemoteCardTest, ARefusedForgetSendsNoRemoval) {
  command({{"remote_peers", json::array({{{"id", "vlr-a"}, {"name", "Alpha"}}})}});
  open_card(true);
  runtime::start_detached(s().remove("vlr-zzz"));  // the core has no record of it
  settle();
  EXPECT_EQ(writes_of("velmora-forget-peer"), std::vector<std::string>{"vlr-zzz"});
  EXPECT_TRUE(writes_of("velmora-remote-remove").empty());
  EXPECT_EQ(s().message, "没有找到这台设备的记录");
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
