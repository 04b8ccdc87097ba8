// Switching to a size the remote Mac lacks, against the stand-in core's product Mac on the manual clock: the screen
// is added and shown when the reply names a screen of that size; a refusal shows the peer's text, a silent peer
// the timeout's after 22 s, closing the dialog while it waits cancels it; every outcome but success is followed
// by exactly one withdrawal on the wire, success by none.

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_resolution_dialog.hpp"
#include "velmora/ui/models/ffi_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

class ResolutionTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    SessionFixture::SetUp();
    env.isProduct = [] { return true; };
    start("123456789");
  }
  void peer(const nlohmann::json& command) {
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
    settle();
  }
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> requests;
    for (const auto& call : backdoor->calls_of("session_set_common")) {
      if (call["args"]["key"] == "velmora-display") {
        requests.push_back(nlohmann::json::parse(call["args"]["value"].get<std::string>()));
      }
    }
    return requests;
  }
  std::optional<std::optional<std::string>> run_enable(VelmoraResolutionRequest& request, int wait_ms) {
    std::optional<std::optional<std::string>> outcome;
    runtime::start_detached([](VelmoraResolutionRequest& r, std::optional<std::optional<std::string>>& out)
                                -> runtime::Task<void> {
      runtime::Task<std::optional<std::string>> enabling = r.enable();
      out = co_await enabling;
    }(request, outcome));
    settle();
    settle();
    drive(wait_ms);
    return outcome;
  }
};

TEST_F(ResolutionTest, EachOutcomeOfAnEnableRequest) {
  struct Case {
    const char* what;
    nlohmann::json peer;
    int64_t width, height;
    int wait_ms;
    std::optional<std::string> outcome;
    bool withdrawn;
  };
  const nlohmann::json virtual_flag = {{"velmora_virtual_display", 1}};
  const std::vector<Case> cases = {
      {"a size the peer adds", {{"additions", virtual_flag}}, 2560, 1440, 0, std::nullopt, false},
      {"a size the peer refuses", {{"additions", virtual_flag}}, 2048, 1152, 0,
       std::string("被控端不能创建此尺寸的屏幕。"), true},
      {"a peer that never answers", {{"additions", virtual_flag}, {"display_replies", "silent"}}, 1920, 1080, 22100,
       std::string("等待被控端创建屏幕超时，原有屏幕继续可用。"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backdoor->parlane_test_clear_call_log();
    nlohmann::json command = c.peer;
    command["display_replies"] = c.peer.value("display_replies", "answer");
    command["displays"] = {{{"width", 1920}, {"height", 1080}}};
    peer(command);
    VelmoraResolutionRequest request(ffi, c.width, c.height);
    const auto outcome = run_enable(request, c.wait_ms);
    ASSERT_TRUE(outcome.has_value()) << "the request did not end";
    EXPECT_EQ(*outcome, c.outcome);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), c.withdrawn ? 2u : 1u);
    EXPECT_EQ(requests[0]["action"], "enable");
    EXPECT_EQ(requests[0]["width"], c.width);
    if (c.withdrawn) {
      EXPECT_EQ(requests[1], (nlohmann::json{{"action", "cancel"}, {"request_id", requests[0]["request_id"]}}));
    } else {
      const models::PeerInfo& pi = ffi->ffiModel().pi;
      ASSERT_EQ(pi.displayCount(), 2u);
      EXPECT_EQ(pi.displays[1].width, c.width);
      EXPECT_FALSE(backdoor->calls_of("session_switch_display").empty());
    }
  }
}

TEST_F(ResolutionTest, TheDialogWaitsWhileBusyAndItsCancelWithdrawsTheRequest) {
  peer({{"additions", {{"velmora_virtual_display", 1}}}, {"display_replies", "silent"}});
  VelmoraResolutionDialog dialog(ffi, 2560, 1440);
  dialog.show();
  EXPECT_EQ(dialog.mainButton()->text(), QStringLiteral("启用并切换"));
  dialog.mainButton()->click();
  settle();
  EXPECT_TRUE(dialog.busy());
  EXPECT_EQ(dialog.mainButton()->text(), QStringLiteral("正在切换…"));
  EXPECT_FALSE(dialog.mainButton()->isEnabled());
  dialog.reject();  // Escape or back while busy
  EXPECT_TRUE(dialog.isVisible());
  dialog.cancelButton()->click();
  settle();
  drive(500);
  EXPECT_FALSE(dialog.isVisible());
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["action"], "cancel");
  drive(23000);  // the abandoned wait ends without a second withdrawal
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
