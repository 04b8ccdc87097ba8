// The allowed-accounts panel against the stand-in core's account records, offscreen: the options in the order of
// the list with their status lines, two to a line only from 680, the whole row as the tap target in the order of
// choosing, "移除" only beside an id a list read without error does not have, the refresh that turns its symbol once
// (not under reduced motion), and the outcome line.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_accounts_panel.hpp"
#include "velmora/ui/models/velmora_accounts_card.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using nlohmann::json;

class VelmoraAccountsPanelTest : public common::testing::CoreDialogFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    CoreDialogFixture::SetUp();
  }
  void TearDown() override {
    panel.reset();
    card.reset();
    CoreDialogFixture::TearDown();
  }
  void set(const char* key, const std::string& value) { backdoor->parlane_test_set_common(key, value.c_str()); }
  void open(bool reduced_motion = false) {
    card = std::make_shared<models::VelmoraAccountsCard>(impl.get(), nullptr, /*embedded=*/false);
    panel = std::make_unique<VelmoraAccountsPanel>(common::MyTheme::lightTheme(), card, reduced_motion);
    panel->resize(760, 600);
    panel->show();
    settle();
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (VelmoraAccountOption* option : panel->options()) {
      auto* title = option->findChild<QLabel*>(QStringLiteral("velmoraAccountTitle"));
      auto* subtitle = option->findChild<QLabel*>(QStringLiteral("velmoraAccountSubtitle"));
      out.push_back(title->text().toStdString() + "|" + subtitle->text().toStdString() +
                    (option->box()->isChecked() ? "|on" : "|off") + (option->removeButton() ? "|remove" : ""));
    }
    return out;
  }
  VelmoraAccountOption* option_of(const std::string& id) const {
    for (VelmoraAccountOption* option : panel->options()) {
      if (option->property("accountId").toString().toStdString() == id) return option;
    }
    return nullptr;
  }
  std::shared_ptr<models::VelmoraAccountsCard> card;
  std::unique_ptr<VelmoraAccountsPanel> panel;
};

TEST(VelmoraAccountsPanelRules, TwoOptionsToALineOnlyFrom680) {
  struct Case {
    int width, option;
  };
  for (const Case& c : std::vector<Case>{{680, 334}, {679, 679}, {1000, 494}, {300, 300}, {0, 0}}) {
    EXPECT_EQ(velmora_account_option_width(c.width), c.option) << c.width;
  }
}

TEST_F(VelmoraAccountsPanelTest, TheOptionsFollowTheListAndTheRowIsTheTapTarget) {
  set("velmora-this-computer", R"({"name":"  studio-mac  "})");
  set("velmora-accounts-value", R"(["bob","alice"])");
  set("velmora-local-accounts",
      json{{"accounts", json::array({{{"id", "alice"}, {"label", "<b>Alice</b>"}, {"current", true}},
                                      {{"id", "carol"}, {"label", "Carol"}}})},
           {"error", nullptr}}
          .dump());
  open();
  EXPECT_EQ(panel->computerName()->text(), QStringLiteral("studio-mac"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"<b>Alice</b>|登录名：alice · 当前登录|on",
                                               "Carol|登录名：carol · 本机账号|off",
                                               "bob|登录名：bob · 已保存，本机未找到|on|remove"}));
  EXPECT_EQ(option_of("alice")->findChild<QLabel*>(QStringLiteral("velmoraAccountTitle"))->textFormat(),
            Qt::PlainText)
      << "an account label is never markup";
  // 760 wide: two to a line, (760 − 12) / 2 each, the third on the next line.
  EXPECT_EQ(option_of("alice")->width(), 374);
  EXPECT_EQ(option_of("carol")->x(), 374 + 12);
  EXPECT_GT(option_of("bob")->y(), option_of("alice")->y());
  EXPECT_EQ(option_of("bob")->x(), 0);

  // A press anywhere on a row checks it at the end of the selection; its box's own click does the same.
  QTest::mouseClick(option_of("carol"), Qt::LeftButton, {}, QPoint(200, 10));
  settle();
  QTest::mouseClick(option_of("alice")->box(), Qt::LeftButton);
  settle();
  QTest::mouseClick(option_of("alice"), Qt::LeftButton, {}, QPoint(200, 10));
  settle();
  EXPECT_EQ(card->state().selection, (std::vector<std::string>{"bob", "carol", "alice"}));
  EXPECT_TRUE(option_of("carol")->box()->isChecked());

  // "移除": the id leaves the selection and the list, and the message says it is not yet saved.
  option_of("bob")->removeButton()->click();
  settle();
  EXPECT_EQ(option_of("bob"), nullptr);
  EXPECT_EQ(card->state().selection, (std::vector<std::string>{"carol", "alice"}));
  EXPECT_TRUE(panel->message()->isVisible());
  EXPECT_EQ(panel->message()->text(), QStringLiteral("已从待保存列表移除，请保存接入账号后生效。"));

  // Narrow: one to a line, the full width.
  panel->resize(500, 600);
  settle();
  EXPECT_EQ(option_of("alice")->width(), 500);
  EXPECT_EQ(option_of("carol")->x(), 0);
}

TEST_F(VelmoraAccountsPanelTest, AListReadWithAnErrorMarksSavedIdsUnverifiedWithoutRemove) {
  set("velmora-accounts-value", R"(["ghost"])");
  set("velmora-local-accounts",
      json{{"accounts", json::array({{{"id", "alice"}, {"label", "Alice"}}, {{"id", "ghost"}, {"missing", true}}})},
           {"error", "目录服务未响应"}}
          .dump());
  open();
  EXPECT_EQ(shown(), (std::vector<std::string>{"Alice|登录名：alice · 本机账号|off", "|登录名：ghost · 已保存，暂未核实|on"}));
  EXPECT_EQ(panel->message()->text(), QStringLiteral("目录服务未响应"));

  // Unreadable: the fixed text; the panel stays usable.
  set("velmora-local-accounts", R"({"accounts":[],"error":7})");
  panel->refreshButton()->click();
  settle();
  EXPECT_EQ(panel->message()->text(), QStringLiteral("系统账号暂时无法读取，请重试。"));
  EXPECT_TRUE(panel->saveButton()->isEnabled());
  EXPECT_EQ(panel->saveButton()->text(), QStringLiteral("保存接入账号"));
}

TEST_F(VelmoraAccountsPanelTest, ARefreshTurnsTheSymbolOnceUnlessMotionIsReduced) {
  set("velmora-local-accounts", json{{"accounts", json::array({{{"id", "alice"}, {"label", "Alice"}}})}}.dump());
  open();
  EXPECT_EQ(panel->turn(), 0.0) << "the first load is no refresh";
  EXPECT_EQ(card->state().refreshTurns, 0);
  panel->refreshButton()->click();
  EXPECT_TRUE(panel->turning());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->turning(); }, 5000)) << "one turn, then still";
  EXPECT_EQ(panel->turn(), 0.0);
  EXPECT_EQ(card->state().refreshTurns, 1);

  panel.reset();
  card.reset();
  open(/*reduced_motion=*/true);
  panel->refreshButton()->click();
  EXPECT_FALSE(panel->turning());
  EXPECT_EQ(panel->turn(), 0.0);
  EXPECT_EQ(card->state().refreshTurns, 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
