// The update progress against the stand-in core, whose download data are scripted through the test backdoor: the
// polling, its end and the unpacking, the restart box that presses itself, and the failures with their buttons.

#include <gtest/gtest.h>

#include <map>

#include "velmora_ui/bridge/testing/core_fixture.hpp"
#include "velmora_ui/common/msgbox.hpp"
#include "velmora_ui/desktop/widgets/update_progress.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using nlohmann::json;

class RecordingOverlay final : public common::OverlayTarget {
 public:
  void insert(common::DialogEntry&) override {}
  void remove(common::DialogEntry&) override {}
  void rebuild(common::DialogEntry&) override {}
  bool dark() const override { return false; }
};

class FakeEvents final : public UpdateEvents {
 public:
  void listen(const std::string& event, Handler handler) override { handlers[event] = std::move(handler); }
  void unlisten(const std::string& event) override { handlers.erase(event); }
  void send(const std::string& event, std::map<std::string, std::string> fields) { handlers.at(event)(fields); }
  std::map<std::string, Handler> handlers;
};

class UpdateProgressTest : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    manager.keyState().setOverlay(&overlay);
    env.scheduler = &scheduler;
    env.core = [this] { return impl.get(); };
    env.log = [this](const std::string& l) { log.push_back(l); };
    ctx.env = &env;
    ctx.dialogs = &manager;
    ctx.events = &events;
    ctx.sessionId = "3b241101-e2bb-4255-8caf-4136c566a962";
    ctx.extracting = extracting;
    ctx.retry = [this](const std::string& page) { retries.push_back(page); };
    ctx.appName = "Parlane";
  }
  void TearDown() override {
    manager.dismissAll();
    settle();
    CoreFixture::TearDown();
  }
  std::vector<std::string> set_keys() {
    std::vector<std::string> keys;
    for (const auto& call : backdoor->calls_of("main_set_common")) keys.push_back(call["args"]["key"]);
    return keys;
  }
  void poll(int times) {
    for (int i = 0; i < times; ++i) {
      scheduler.advance(UpdateProgress::kPollInterval);
      settle();
    }
  }
  bool logged(const std::string& part) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  RecordingOverlay overlay;
  common::BackNavigation back;
  common::OverlayDialogManager manager{scheduler, back};
  common::DialogEnvironment env;
  FakeEvents events;
  std::shared_ptr<runtime::Observable<bool>> extracting = std::make_shared<runtime::Observable<bool>>(false);
  UpdateProgress::Context ctx;
  std::vector<std::string> log, retries;
};

TEST_F(UpdateProgressTest, DownloadsUnpacksAndOffersTheRestart) {
  backdoor->script("main_get_common_sync", {{"result", R"({"total_size":100,"downloaded_size":40,"error":null})"}, {"times", 1}});
  backdoor->script("main_get_common_sync", {{"result", R"({"total_size":100,"downloaded_size":100})"}, {"times", 1}});
  UpdateProgress progress(ctx, "https://example.invalid/releases/tag/1.2", "https://example.invalid/download/1.2/x.dmg");
  progress.start();
  settle();
  EXPECT_EQ(set_keys(), (std::vector<std::string>{"download-new-version"}));
  events.send("download-new-version", {{"id", "d1"}});
  EXPECT_EQ(progress.value(), std::optional<double>(0.0));
  poll(1);
  EXPECT_EQ(progress.value(), std::optional<double>(0.4));
  poll(1);
  EXPECT_FALSE(progress.polling()) << "downloaded equal to total ends the polling";
  EXPECT_EQ(set_keys(), (std::vector<std::string>{"download-new-version", "remove-downloader", "extract-update-dmg"}));
  EXPECT_TRUE(extracting->get());
  EXPECT_EQ(progress.value(), std::nullopt) << "indeterminate while unpacking";
  events.send("extract-update-dmg", {{"err", ""}});
  EXPECT_FALSE(extracting->get());
  ASSERT_NE(manager.top(), nullptr) << "an empty err counts as success: the restart box";
  scheduler.advance(std::chrono::seconds(6));
  settle();
  EXPECT_EQ(set_keys().back(), "update-me");
  EXPECT_TRUE(logged("Downloaded, update to new version now"));
}

TEST_F(UpdateProgressTest, FailuresShowTheErrorBoxAndLogTheirText) {
  {
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("download-new-version", {{"id", "d1"}});
    poll(1);  // the stand-in answers "error:Downloader not found"
    EXPECT_TRUE(logged("Download new version error: Downloader not found"));
    ASSERT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
    const auto* retry = common::find_button(manager.top()->body(), "Retry");
    ASSERT_NE(retry, nullptr);
    auto press = retry->on_pressed;
    press();
    settle();
    EXPECT_EQ(retries, (std::vector<std::string>{"page"}));
  }
  {
    backdoor->script("main_get_common_sync", {{"result", "not json"}});
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("download-new-version", {{"id", "d2"}});
    poll(3);
    EXPECT_FALSE(manager.existing("custom-nocancel-nook-hasclose-Error-Error")) << "three unreadable answers only log";
    EXPECT_EQ(progress.failedReads(), 3);
    poll(1);
    EXPECT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error")) << "the fourth fails";
    backdoor->parlane_test_clear_scripts();
  }
  {
    backdoor->script("main_get_common_sync", {{"result", R"({"total_size":"big","downloaded_size":5})"}, {"times", 1}});
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("download-new-version", {{"id", "d3"}});
    poll(1);
    EXPECT_EQ(progress.value(), std::optional<double>(0.0)) << "a total that is no integer is ignored";
    backdoor->parlane_test_clear_scripts();
  }
  {
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("extract-update-dmg", {{"err", "bad image"}});
    EXPECT_TRUE(logged("Extract new version error: bad image"));
    EXPECT_EQ(common::find_button(manager.top()->body(), "Retry"), nullptr) << "no Retry after an unpacking failure";
  }
  {
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("download-new-version", {{"error", "no disk"}});
    EXPECT_TRUE(logged("Download new version error: no disk"));
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
