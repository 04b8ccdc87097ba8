// The product installer against the stand-in core's installer stages: each stage's buttons, both confirmations
// and the mode each one sends, opening the app when done, and the core's refusal shown as the message.

#include <gtest/gtest.h>

#include <QPushButton>
#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_installer.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using nlohmann::json;

class VelmoraInstallerTest : public common::testing::CoreDialogFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    CoreDialogFixture::SetUp();
  }
  // The page holds pointers to the fixture's scheduler and dialog manager and a callback into
  // `impl`, so it is destroyed before the base takes its own parts down.
  void TearDown() override {
    page.reset();
    CoreDialogFixture::TearDown();
  }
  // A failed assertion here returns from this helper only, not from the calling test.
  void stage(const std::string& name, bool installed = true) {
    const json c{{"install", {{"info", {{"installed", installed}, {"version", "1.2"}, {"build", 7}}},
                              {"state", {{"stage", name}, {"message", ""}}}}}};
    ASSERT_TRUE(backdoor->parlane_test_product(c.dump().c_str()));
    scheduler.advance(std::chrono::seconds(1));
    settle();
  }
  void open_page() {
    VelmoraInstallerDeps deps;
    deps.core = [this] { return impl.get(); };
    deps.scheduler = &scheduler;
    deps.dialogs = &manager;
    deps.theme = common::MyTheme::lightTheme();
    page = std::make_unique<VelmoraInstaller>(std::move(deps));
    settle();
  }
  // The core hands out an allocated string, which goes back through its own free function once
  // parsed. Writes accumulate over a test.
  json writes() {
    char* text = backdoor->parlane_test_product_state();
    json state = json::parse(text);
    backdoor->parlane_test_free(text);
    return state["install_writes"];
  }
  std::unique_ptr<VelmoraInstaller> page;
};

TEST_F(VelmoraInstallerTest, EachStageOffersItsButtonsAndTheConfirmationsChooseTheMode) {
  open_page();
  // `installed` decides the label only for the empty stage: false gives "安装 Velmora", true
  // "安装新版本". Recheck is offered just for "active" and "unknown".
  struct Case {
    const char* stage;
    bool installed;
    const char* primary;
    bool recheck;
  } cases[] = {{"", false, "安装 Velmora", false},         {"", true, "安装新版本", false},
               {"active", true, "结束会话并继续升级", true}, {"unknown", true, "修复后台并继续升级", true},
               {"installing", true, "正在安装，请稍候", false}, {"done", true, "打开 Velmora", false}};
  for (const Case& c : cases) {
    stage(c.stage, c.installed);
    EXPECT_EQ(page->state().primaryLabel(), c.primary) << c.stage;
    EXPECT_EQ(page->state().offersRecheck(), c.recheck) << c.stage;
  }
  EXPECT_EQ(page->state().installedVersion, "1.2 · Build 7");

  stage("active");
  // `install()` returns while its question is still open, so the dialog is answered afterwards.
  auto cancelled = page->state().install();
  settle();
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_NE(common::find_button(top(), "确认结束并升级"), nullptr);
  press("取消");
  EXPECT_TRUE(writes().empty()) << "a cancelled confirmation sends nothing";
  auto confirmed = page->state().install();
  settle();
  press("确认结束并升级");
  stage("unknown");
  auto repaired = page->state().install();
  settle();
  press("确认修复并升级");
  stage("unknown");
  auto rechecked = page->state().install(/*recheck=*/true);
  settle();
  EXPECT_EQ(manager.top(), nullptr) << "a recheck asks nothing";
  stage("done");
  auto opened = page->state().install();
  settle();
  // Five calls leave four entries, in call order: the cancelled one adds none, the recheck sends
  // an empty mode, and "done" writes to a different key.
  EXPECT_EQ(writes(), json::parse(R"([{"key":"velmora-install","value":"end-sessions"},
                                      {"key":"velmora-install","value":"repair"},
                                      {"key":"velmora-install","value":""},
                                      {"key":"velmora-install-open","value":""}])"));
}

TEST_F(VelmoraInstallerTest, OutsideATestRootTheCoresRefusalIsTheMessage) {
  open_page();
  auto tried = page->state().install();
  settle();
  EXPECT_FALSE(page->state().installing);
  EXPECT_EQ(page->state().message, "此电脑只能在测试目录中安装");
  // "[]" is valid JSON but not an object, so the next refresh replaces the refusal with the read
  // error.
  backdoor->parlane_test_set_common("velmora-install-state", "[]");
  scheduler.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(page->state().message, "暂时无法读取安装状态，请稍后重试。");
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
