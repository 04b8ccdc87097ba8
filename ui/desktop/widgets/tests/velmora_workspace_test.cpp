// Workspace moves against the stand-in core's product Mac on the manual clock: the first query, a move that
// happens, a peer that answers but does not move (rechecked 650 ms after each reply, given up with the lasting note
// after 3 s), a silent peer (a new query every 4 s, the state emptied), the view on all displays (nothing sent), the
// rule of following the system shortcuts, and the control inside the screens menu.

#include <QLabel>
#include <QToolButton>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_workspace.hpp"
#include "velmora/ui/models/ffi_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

const nlohmann::json kWorkspaceFlags = {{"velmora_workspace", 1}, {"velmora_workspace_overview", 1}};

class WorkspaceTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    SessionFixture::SetUp();
    env.isProduct = [] { return true; };
    start("123456789");
  }
  void peer(const std::string& moves) {
    const nlohmann::json command = {{"additions", kWorkspaceFlags}, {"workspace_moves", moves}};
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
    settle();
  }
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> requests;
    for (const auto& call : backdoor->calls_of("session_set_common")) {
      if (call["args"]["key"] == "velmora-workspace") {
        requests.push_back(nlohmann::json::parse(call["args"]["value"].get<std::string>()));
      }
    }
    return requests;
  }
};

TEST_F(WorkspaceTest, AMoveThatHappensEndsWithTheNewToken) {
  peer("move");
  VelmoraWorkspaceButtons control(ffi);
  settle();
  settle();
  ASSERT_EQ(control.actions().state()["token"], "space-1");
  EXPECT_FALSE(control.previousButton()->isEnabled());
  EXPECT_TRUE(control.nextButton()->isEnabled());
  EXPECT_TRUE(control.overviewButton()->isVisibleTo(&control));
  EXPECT_EQ(control.previousButton()->toolTip(), QStringLiteral("已是第一个桌面"));
  control.nextButton()->click();
  settle();
  settle();
  EXPECT_FALSE(control.actions().moving());
  EXPECT_EQ(control.actions().state()["token"], "space-2");
  EXPECT_TRUE(control.previousButton()->isEnabled());
  const auto requests = sent();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_FALSE(requests[0].contains("expected"));
  EXPECT_EQ(requests[1]["action"], "next");
  EXPECT_EQ(requests[1]["expected"], "space-1");
  EXPECT_EQ(requests[1]["display"], 0);
}

TEST_F(WorkspaceTest, APeerThatDoesNotMoveIsRecheckedThenLeavesTheLastingNote) {
  peer("stay");
  VelmoraWorkspaceButtons control(ffi);
  settle();
  settle();
  control.nextButton()->click();
  settle();
  EXPECT_EQ(control.statusLabel()->text(), QStringLiteral("正在切换工作区"));
  const std::size_t after_move = sent().size();
  drive(700);  // one recheck 650 ms after the reply
  EXPECT_EQ(sent().size(), after_move + 1);
  EXPECT_TRUE(control.actions().moving());
  drive(3000);
  EXPECT_FALSE(control.actions().moving());
  EXPECT_EQ(control.statusLabel()->text().toStdString(), kWorkspaceNotMoved);
  // The note stays while the replies keep the same token.
  drive(4000);
  EXPECT_EQ(control.statusLabel()->text().toStdString(), kWorkspaceNotMoved);
}

TEST_F(WorkspaceTest, ASilentPeerIsAskedAgainEveryFourSecondsWithTheStateEmptied) {
  peer("silent");
  VelmoraWorkspaceButtons control(ffi);
  settle();
  EXPECT_EQ(sent().size(), 1u);
  drive(2100);  // the poll finds the query 2 s old: nothing
  EXPECT_EQ(sent().size(), 1u);
  drive(2000);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(control.statusLabel()->text().toStdString(), kWorkspaceNoReply);
  EXPECT_TRUE(control.actions().state().empty());
  drive(4000);
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(WorkspaceTest, AllDisplaysAtOnceSendNothingAndTheShortcutRuleReadsTheReasons) {
  peer("move");
  ffi->ffiModel().pi.currentDisplay = -1;
  VelmoraWorkspaceButtons control(ffi);
  drive(5000);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(control.statusLabel()->text(), QStringLiteral("当前没有工作区控制权限"));

  ffi->ffiModel().pi.currentDisplay = 0;
  peer("silent");  // the replies below are the test's own
  struct Case {
    nlohmann::json reply;
    bool follows;
  };
  const std::vector<Case> cases = {
      {{{"left_reason", ""}, {"right_reason", ""}}, true},
      {{{"left_reason", ""}}, false},
      {{{"left_reason", ""}, {"right_reason", 3}}, false},
      {{{"system_shortcuts", false}, {"left_reason", ""}, {"right_reason", ""}}, false},
      {{{"system_shortcuts", true}}, true},
  };
  for (const Case& c : cases) {
    VelmoraWorkspaceActions actions(ffi);
    settle();
    const std::string id = sent().back()["request_id"];
    nlohmann::json reply = c.reply;
    reply["request_id"] = id;
    reply["display"] = 0;
    reply["supported"] = true;
    nlohmann::json event = {{"name", "velmora_workspace"}, {"value", reply.dump()}};
    push(event);
    EXPECT_EQ(actions.followsSystemShortcuts(), c.follows) << c.reply.dump();
    EXPECT_EQ(actions.look().status == "对方需更新后才能跟随系统快捷键", !c.follows) << c.reply.dump();
  }
}

TEST_F(WorkspaceTest, TheScreensMenuHoldsTheControlAcrossItsRebuilds) {
  peer("move");
  VelmoraScreenMenu menu(ffi, [](int) {}, nullptr);
  ASSERT_NE(menu.workspaceControl(), nullptr);
  QWidget* control = menu.workspaceControl();
  settle();
  settle();
  ffi->ffiModel().notifyListeners();  // a rebuild
  EXPECT_EQ(menu.workspaceControl(), control);
  EXPECT_TRUE(control->isVisibleTo(&menu));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
