// The update progress against the stand-in core, whose download data are scripted through the test backdoor: the
// polling, its end and the unpacking, the restart box that presses itself, and the failures with their buttons.

#include <gtest/gtest.h>

#include <map>

#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/desktop/widgets/update_dialog.hpp"
#include "velmora/ui/desktop/widgets/update_progress.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using nlohmann::json;

// Gives the dialog manager an overlay that draws nothing and keeps nothing. The tests ask the
// manager itself what is open, through top(), existing() and tags(), so the four overrides have no
// work to do.
class RecordingOverlay final : public common::OverlayTarget {
 public:
  void insert(common::DialogEntry&) override {}
  void remove(common::DialogEntry&) override {}
  void rebuild(common::DialogEntry&) override {}
  bool dark() const override { return false; }
};

// Takes the place of the core's event stream. Each event name holds one handler, and a later
// listen replaces the earlier one. send calls the handler directly in the caller's stack, so its
// immediate effects can be checked on the next line without settle. An event without a handler
// makes handlers.at throw std::out_of_range, so a step that stopped listening fails the test
// instead of passing unnoticed.
class FakeEvents final : public UpdateEvents {
 public:
  void listen(const std::string& event, Handler handler) override { handlers[event] = std::move(handler); }
  void unlisten(const std::string& event) override { handlers.erase(event); }
  void send(const std::string& event, std::map<std::string, std::string> fields) { handlers.at(event)(fields); }
  std::map<std::string, Handler> handlers;
};

// Wires one UpdateProgress::Context to a real dialog manager, the fake events and the scripted
// core. Time moves through the scheduler alone, so polling and countdowns run without real
// waiting. The tests create the progress themselves, which lets them choose when it is destroyed.
class UpdateProgressTest : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    manager.keyState().setOverlay(&overlay);
    env.scheduler = &scheduler;
    // The core is looked up at every call rather than stored, so the environment follows whatever
    // impl holds at that moment.
    env.core = [this] { return impl.get(); };
    env.log = [this](const std::string& l) { log.push_back(l); };
    ctx.env = &env;
    ctx.dialogs = &manager;
    // The aliasing constructor with an empty owner gives a shared_ptr that points at the fixture's
    // member but owns nothing. Letting go of the last copy therefore never deletes events, which
    // must outlive every progress that uses it.
    ctx.events = std::shared_ptr<desktop::widgets::UpdateEvents>(std::shared_ptr<void>(), &events);
    ctx.sessionId = "3b241101-e2bb-4255-8caf-4136c566a962";
    // Shared, not copied: the progress sets the flag when unpacking starts and the test reads or
    // sets the same observable.
    ctx.extracting = extracting;
    ctx.retry = [this](const std::string& page) { retries.push_back(page); };
    ctx.appName = "Parlane";
  }
  // Open dialogs are dismissed first, then settle lets the tasks waiting on them finish while the
  // fixture's core and scheduler are still up. With the base teardown first, those tasks would
  // have nothing left to run on.
  void TearDown() override {
    manager.dismissAll();
    settle();
    CoreFixture::TearDown();
  }
  // The keys sent to the core, in call order. The call log grows until parlane_test_clear_call_log
  // is run, so an exact comparison covers everything since the last clearing, earlier blocks of
  // the same test included.
  std::vector<std::string> set_keys() {
    std::vector<std::string> keys;
    for (const auto& call : backdoor->calls_of("main_set_common")) keys.push_back(call["args"]["key"]);
    return keys;
  }
  // Advances one interval at a time with a settle after each, so every answer is handled before
  // the next read falls due and poll(n) can stand for n reads.
  void poll(int times) {
    for (int i = 0; i < times; ++i) {
      scheduler.advance(UpdateProgress::kPollInterval);
      settle();
    }
  }
  // Matches a part of any line logged so far. The log also keeps lines of earlier blocks, so a
  // block either clears it or looks for a text that no block before it has logged.
  bool logged(const std::string& part) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  RecordingOverlay overlay;
  common::BackNavigation back;
  // Built from back, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  common::OverlayDialogManager manager{scheduler, back};
  common::DialogEnvironment env;
  FakeEvents events;
  std::shared_ptr<runtime::Observable<bool>> extracting = std::make_shared<runtime::Observable<bool>>(false);
  UpdateProgress::Context ctx;
  std::vector<std::string> log, retries;
};

TEST_F(UpdateProgressTest, DownloadsUnpacksAndOffersTheRestart) {
  // Scripted answers are used up in order, one read each: 40 of 100 shows as 0.4, then 100 of 100
  // ends the polling. The second has no "error" entry at all, which counts the same as a null one.
  backdoor->script("main_get_common_sync", {{"result", R"({"total_size":100,"downloaded_size":40,"error":null})"}, {"times", 1}});
  backdoor->script("main_get_common_sync", {{"result", R"({"total_size":100,"downloaded_size":100})"}, {"times", 1}});
  UpdateProgress progress(ctx, "https://example.invalid/releases/tag/1.2", "https://example.invalid/download/1.2/x.dmg");
  progress.start();
  settle();
  EXPECT_EQ(set_keys(), (std::vector<std::string>{"download-new-version"}));
  events.send("download-new-version", {{"id", "d1"}});
  // Before the first read the bar stands at 0.0. An empty value has another meaning, an
  // indeterminate bar, and appears below once unpacking begins.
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
  // The restart box counts down from 5 and presses OK on the tick after 0, so 6 seconds are
  // needed; 5 would leave it open.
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
    // retry points into the body of the open dialog, and pressing the button dismisses that
    // dialog. The copy keeps the function alive while it runs.
    auto press = retry->on_pressed;
    press();
    settle();
    EXPECT_EQ(retries, (std::vector<std::string>{"page"}));
  }
  {
    // Without "times" the script answers every later read until the scripts are cleared. That is
    // why this block clears them at its end; otherwise the next one would read "not json" too.
    backdoor->script("main_get_common_sync", {{"result", "not json"}});
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("download-new-version", {{"id", "d2"}});
    // Three unreadable answers are tolerated and counted in failedReads(); the fourth opens the
    // error box.
    poll(3);
    EXPECT_FALSE(manager.existing("custom-nocancel-nook-hasclose-Error-Error")) << "three unreadable answers only log";
    EXPECT_EQ(progress.failedReads(), 3);
    poll(1);
    EXPECT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error")) << "the fourth fails";
    backdoor->parlane_test_clear_scripts();
  }
  {
    // "big" leaves the total unknown, so there is nothing to divide the 5 by and the bar stays at
    // 0.0 instead of failing.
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
    // No download comes before this event: once started, the progress already listens for the
    // unpacking, so its failure can be tested alone.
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

// A step the core refuses to start would never send its event: the download's start and the unpacking each end in
// the error box with the core's reason in the log (no Retry after the unpacking), the polling stopped and the bar no
// longer spinning. A progress that went before the refusal came does nothing with it.
TEST_F(UpdateProgressTest, AStepTheCoreRefusesEndsInTheErrorBox) {
  // An answer with "error" makes the call itself fail, unlike a result whose text begins with
  // "error:". It is used once, so calls after the refused one get the core's usual answer. The log
  // shows the message and not the code.
  const json refused = {{"error", {{"code", "IO"}, {"message", "core stopped"}}}, {"times", 1}};
  {
    SCOPED_TRACE("the download's start");
    backdoor->script("main_set_common", refused);
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    // No event is sent here. The refusal of the call is enough to end the progress.
    settle();
    EXPECT_TRUE(logged("Download new version error: core stopped"));
    ASSERT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
    EXPECT_NE(common::find_button(manager.top()->body(), "Retry"), nullptr);
    EXPECT_FALSE(progress.polling());
    // Both failures open a box under the same tag, so this one has to be gone before the next
    // block, or its check for the box would pass on the old one.
    manager.dismissAll();
    settle();
    backdoor->parlane_test_clear_scripts();
  }
  {
    SCOPED_TRACE("the unpacking");
    log.clear();
    backdoor->parlane_test_clear_call_log();
    backdoor->script("main_get_common_sync", {{"result", R"({"total_size":10,"downloaded_size":10})"}, {"times", 1}});
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    // The start has to be answered before the two scripts below are queued, so that they fall to
    // the two calls that follow the finished download.
    settle();
    events.send("download-new-version", {{"id", "d1"}});
    // Scripts belong to the method, not to the key, and are handed out in call order. The success
    // for remove-downloader must therefore be queued first, or the refusal would hit that call
    // instead of extract-update-dmg.
    backdoor->script("main_set_common", {{"result", nullptr}, {"times", 1}});  // remove-downloader
    backdoor->script("main_set_common", refused);                            // extract-update-dmg
    poll(1);
    settle();
    EXPECT_EQ(set_keys(), (std::vector<std::string>{"download-new-version", "remove-downloader", "extract-update-dmg"}));
    EXPECT_TRUE(logged("Extract new version error: core stopped"));
    ASSERT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
    EXPECT_EQ(common::find_button(manager.top()->body(), "Retry"), nullptr);
    EXPECT_FALSE(extracting->get()) << "the bar no longer spins";
    manager.dismissAll();
    settle();
    backdoor->parlane_test_clear_scripts();
  }
  {
    SCOPED_TRACE("a progress gone before the refusal");
    log.clear();
    // Holding the posts keeps the refusal from arriving while the progress lives. The inner block
    // destroys the progress, and the release then delivers the refusal to nobody: no log line and
    // no box may follow.
    backdoor->parlane_test_hold_posts(true);
    backdoor->script("main_set_common", refused);
    {
      UpdateProgress progress(ctx, "page", "url");
      progress.start();
    }
    backdoor->parlane_test_hold_posts(false);
    settle();
    EXPECT_FALSE(logged("Download new version error"));
    EXPECT_EQ(manager.top(), nullptr);
    backdoor->parlane_test_clear_scripts();
  }
}

// Runs of download-data answers, read every 300 ms, and how each run ends: the keys set on the core after the start,
// the error logged (empty: none) and whether the polling still runs after the reads.
TEST_F(UpdateProgressTest, RunsOfDownloadDataEndAsTheirAnswersSay) {
  // A size of 0 drops the downloader but unpacks nothing, although 0 equals 0. 150 of 100 counts
  // as finished, so the end does not depend on an exact match. An unknown total never ends the
  // polling, here for 6 reads.
  const struct {
    const char* name;
    std::vector<std::string> answers;  // the last one stays
    // The number of the read at which the run shows its end. In the last row reads 1, 3, 4 and 5
    // are unreadable: the readable second one does not reset the count, so read 5 is the fourth
    // failure. With a reset the count would be 3 and the polling would go on.
    int reads;
    std::vector<std::string> keys;
    const char* error;
    bool polling;
  } cases[] = {
      {"a file of 0 bytes", {R"({"total_size":0,"downloaded_size":0})"}, 1, {"remove-downloader"},
       "Download new version error: The download file size is 0.", false},
      {"more downloaded than the total", {R"({"downloaded_size":150,"total_size":100})"}, 1,
       {"remove-downloader", "extract-update-dmg"}, "", false},
      {"no total yet", {R"({"downloaded_size":500})"}, 6, {}, "", true},
      {"an error entry", {R"({"total_size":100,"downloaded_size":1,"error":"disk full"})"}, 1, {},
       "Download new version error: disk full", false},
      {"an error entry that is no text", {R"({"error":7})"}, 1, {}, "Download new version error: 7", false},
      {"unreadable answers are counted across readable ones",
       {"x", R"({"total_size":100,"downloaded_size":10})", "x", "x", "x"}, 5, {}, "Download new version error: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backdoor->parlane_test_clear_scripts();
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      json script{{"result", c.answers[i]}};
      // All answers but the last serve one read. The last keeps answering, which lets the row
      // without a total give one answer for 6 reads.
      if (i + 1 < c.answers.size()) script["times"] = 1;
      backdoor->script("main_get_common_sync", script);
    }
    log.clear();
    manager.dismissAll();
    settle();
    // The call log is not cleared between rows, so the calls of earlier rows are counted here and
    // cut off below, together with this row's own start. In the second row 2 calls came before;
    // cutting 3 leaves remove-downloader and extract-update-dmg.
    const std::size_t before = set_keys().size();
    UpdateProgress progress(ctx, "page", "url");
    progress.start();
    events.send("download-new-version", {{"id", "d"}});
    // Stops one read short, to show that the failure comes at the last read and not sooner. With
    // one read this polls nothing.
    poll(c.reads - 1);
    EXPECT_FALSE(manager.existing("custom-nocancel-nook-hasclose-Error-Error")) << "nothing fails before the last read";
    poll(1);
    std::vector<std::string> keys = set_keys();
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(before) + 1);  // after download-new-version
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(progress.polling(), c.polling);
    // An empty text in the table means that no box is expected. The last row gives the prefix
    // alone, because the rest of that line is the parser's own wording.
    const bool failed = *c.error != '\0';
    EXPECT_EQ(manager.existing("custom-nocancel-nook-hasclose-Error-Error"), failed);
    if (failed) {
      EXPECT_TRUE(logged(c.error)) << c.error;
    }
  }
  backdoor->parlane_test_clear_scripts();
}

// The error box: its message, its width and its buttons, left to right, and what each does.
TEST_F(UpdateProgressTest, TheErrorBoxOffersDownloadRetryAndClose) {
  std::vector<std::string> opened;
  // The context points at env, so setting the function after SetUp still reaches the progress. It
  // refers to a local of this test and may be called only while the test runs.
  env.openUrl = [&](const std::string& url) { opened.push_back(url); };
  const std::string page = "https://example.invalid/releases/tag/1.2";
  // Any press closes the box, so each button gets a new progress and a new box, and the two
  // records are emptied first.
  for (const char* pressed : {"Download", "Retry", "Close"}) {
    SCOPED_TRACE(pressed);
    opened.clear();
    retries.clear();
    UpdateProgress progress(ctx, page, "url");
    progress.start();
    events.send("download-new-version", {{"error", "no route"}});
    settle();
    ASSERT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
    const common::CustomAlertDialog& box = manager.top()->body();
    EXPECT_EQ(box.max_width, 500);
    const std::vector<std::string> texts = common::shown_texts(box);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "download-new-version-failed-tip"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "no route"), texts.end()) << "the error itself goes to the log only";
    std::vector<std::string> labels;
    std::function<void()> press;
    for (const common::Node& action : *box.actions) {
      const auto* button = std::get_if<common::ButtonNode>(&action.v);
      ASSERT_NE(button, nullptr);
      labels.push_back(button->label);
      // Copied out of the dialog for the same reason as elsewhere: box and its nodes refer to the
      // open dialog and must not be used once press() has run.
      if (button->label == pressed) press = button->on_pressed;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Download", "Retry", "Close"}));
    ASSERT_TRUE(press);
    press();
    settle();
    EXPECT_EQ(manager.top(), nullptr) << "every button dismisses all dialogs";
    EXPECT_EQ(opened, std::string(pressed) == "Download" ? std::vector<std::string>{page} : std::vector<std::string>{});
    EXPECT_EQ(retries, std::string(pressed) == "Retry" ? std::vector<std::string>{page} : std::vector<std::string>{});
  }
}

// What the user sees of each end of the flow and what the core is told: the restart box's texts and its one
// counting OK, the error box's content and buttons (the error itself only in the log), a download of size 0, an
// "error" entry in the download data, and the values given with each common key.
TEST_F(UpdateProgressTest, TheBoxesTextsButtonsAndTheValuesGivenToTheCore) {
  const std::string page = "https://example.invalid/releases/tag/1.2";
  const std::string url = "https://example.invalid/download/1.2/x.dmg";
  // Every key with its value in call order, since the last clearing of the call log. Blocks that
  // compare the whole list rely on the block before them having cleared it.
  auto values = [this] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : backdoor->calls_of("main_set_common")) out.emplace_back(call["args"]["key"], call["args"]["value"]);
    return out;
  };
  // Null both when no dialog is open and when the open one shows something other than a message,
  // so one ASSERT_NE covers both. The pointer is good only while that dialog stays as it is.
  auto message = [this]() -> const common::MessageNode* {
    return manager.top() != nullptr ? std::get_if<common::MessageNode>(&manager.top()->body().content.v) : nullptr;
  };
  // Reads the labels afresh at every call, because the countdown changes the text of OK. A dialog
  // must be open, as top() is not checked.
  auto buttons = [this] {
    std::vector<std::string> labels;
    for (const auto& node : manager.top()->body().actions.value_or(common::Nodes{})) {
      if (const auto* b = std::get_if<common::ButtonNode>(&node.v)) labels.push_back(b->label);
    }
    return labels;
  };
  std::vector<std::string> opened;
  env.openUrl = [&](const std::string& u) { opened.push_back(u); };
  {
    backdoor->script("main_get_common_sync", {{"result", R"({"total_size":64,"downloaded_size":64})"}, {"times", 1}});
    UpdateProgress progress(ctx, page, url);
    progress.start();
    events.send("download-new-version", {{"id", "d1"}});
    poll(1);
    // The downloader is removed by the id that came with the start event, while unpacking is asked
    // for by the address of the download.
    EXPECT_EQ(values(), (std::vector<std::pair<std::string, std::string>>{
                            {"download-new-version", url}, {"remove-downloader", "d1"}, {"extract-update-dmg", url}}));
    // An event without an "err" field is a success, just like one with an empty "err".
    events.send("extract-update-dmg", {});
    const common::MessageNode* box = message();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->type, "custom-nocancel");
    EXPECT_EQ(box->title, "{Parlane} Update");
    EXPECT_EQ(box->body, "{Parlane}-to-update-tip");
    // The restart box's tag starts with the session id and carries type, title and text. The error
    // box below has a fixed tag without the session, which is what the existing() checks look for.
    EXPECT_EQ(manager.tags(), (std::vector<std::string>{ctx.sessionId + "-custom-nocancel-{Parlane} Update-{Parlane}-to-update-tip-"}));
    EXPECT_EQ(buttons(), (std::vector<std::string>{"OK (5s)"})) << "only OK, counting";
    // The countdown in steps: "OK (5s)" at first, "OK (4s)" after 1 second, 0 after 5 seconds with
    // update-me still unsent, and the press at the sixth.
    scheduler.advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(buttons(), (std::vector<std::string>{"OK (4s)"}));
    scheduler.advance(std::chrono::seconds(4));
    settle();
    EXPECT_NE(values().back().first, "update-me") << "OK presses itself on the tick after 0";
    scheduler.advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(values().back(), (std::pair<std::string, std::string>{"update-me", url}));
    EXPECT_EQ(manager.top(), nullptr);
    backdoor->parlane_test_clear_call_log();
  }
  {
    backdoor->script("main_get_common_sync", {{"result", R"({"total_size":0,"downloaded_size":0})"}, {"times", 1}});
    UpdateProgress progress(ctx, page, url);
    progress.start();
    events.send("download-new-version", {{"id", "d0"}});
    poll(1);
    EXPECT_EQ(values(), (std::vector<std::pair<std::string, std::string>>{{"download-new-version", url}, {"remove-downloader", "d0"}}))
        << "a file of size 0 is not unpacked";
    EXPECT_FALSE(extracting->get());
    EXPECT_TRUE(logged("Download new version error: The download file size is 0."));
    const common::MessageNode* box = message();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->type, "custom-nocancel-nook-hasclose");
    EXPECT_EQ(box->title, "Error");
    EXPECT_EQ(box->body, "download-new-version-failed-tip");
    EXPECT_EQ(manager.tags(), (std::vector<std::string>{"custom-nocancel-nook-hasclose-Error-Error"}));
    EXPECT_EQ(buttons(), (std::vector<std::string>{"Download", "Retry", "Close"}));
    for (const std::string& shown : common::shown_texts(manager.top()->body())) {
      EXPECT_EQ(shown.find("size is 0"), std::string::npos) << "the error goes only to the log: " << shown;
    }
    auto download = common::find_button(manager.top()->body(), "Download")->on_pressed;
    download();
    settle();
    EXPECT_EQ(opened, (std::vector<std::string>{page}));
    EXPECT_EQ(manager.top(), nullptr) << "Download opens the release page and closes the box";
    EXPECT_TRUE(retries.empty());
    backdoor->parlane_test_clear_call_log();
  }
  {
    // An empty "error" entry is no failure; a text there is, with that text.
    backdoor->script("main_get_common_sync", {{"result", R"({"total_size":9,"downloaded_size":1,"error":""})"}, {"times", 1}});
    backdoor->script("main_get_common_sync", {{"result", R"({"total_size":9,"downloaded_size":2,"error":"disk full"})"}, {"times", 1}});
    UpdateProgress progress(ctx, page, url);
    progress.start();
    events.send("download-new-version", {{"id", "d2"}});
    poll(1);
    EXPECT_TRUE(progress.polling());
    EXPECT_EQ(manager.top(), nullptr);
    poll(1);
    EXPECT_FALSE(progress.polling());
    EXPECT_TRUE(logged("Download new version error: disk full"));
    ASSERT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
    auto close = common::find_button(manager.top()->body(), "Close")->on_pressed;
    close();
    settle();
    EXPECT_EQ(manager.top(), nullptr);
    // The one entry is the page opened by Download in the block before; Close has added nothing.
    EXPECT_EQ(opened.size(), 1u) << "Close opens nothing";
    backdoor->parlane_test_clear_scripts();
  }
  {
    // A start event with neither an id nor an error fails with the event as its text.
    UpdateProgress progress(ctx, page, url);
    progress.start();
    events.send("download-new-version", {{"reason", "busy"}});
    // Looks for the field's name and value separately, so the test does not fix how the event is
    // written out as text.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.starts_with("Download new version error: ") && l.find("reason") != std::string::npos &&
             l.find("busy") != std::string::npos;
    })) << "the event's fields are in the logged text";
    EXPECT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
    EXPECT_FALSE(progress.polling());
  }
}

// A "tag" is replaced when it stands alone between two slashes. The host "tag.example.invalid",
// the release "tagged-1" and the segment "tags" stay as they are, and an address without such a
// segment comes back unchanged.
TEST(DownloadAddressTest, OnlyWholeTagSegmentsBecomeDownload) {
  const struct {
    const char* page;
    const char* download;
  } cases[] = {
      {"https://example.invalid/owner/app/releases/tag/1.4.2", "https://example.invalid/owner/app/releases/download/1.4.2"},
      {"https://tag.example.invalid/releases/tag/v1", "https://tag.example.invalid/releases/download/v1"},
      {"https://example.invalid/releases/tag/tagged-1", "https://example.invalid/releases/download/tagged-1"},
      {"https://example.invalid/releases/tags/1", "https://example.invalid/releases/tags/1"},
      {"https://example.invalid", "https://example.invalid"},
      {"https://example.invalid/tag/", "https://example.invalid/download/"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_address_of(c.page), c.download) << c.page;
}

// Sizes count only as whole numbers that are not negative and fit in 64 signed bits: 1.5, -3 and
// 18446744073709551615 (2^64 - 1) are all read as absent, without an error. An "error" entry that
// is no text is kept as its JSON. Valid JSON that is not an object, such as [1,2], is as
// unreadable as a cut-off one.
TEST(DownloadDataTest, AnswersReadAsTheProgressReadsThem) {
  const struct {
    const char* answer;
    std::optional<std::int64_t> total, downloaded;
    const char* error;
    bool unreadable;
  } cases[] = {
      {"error:Downloader not found", std::nullopt, std::nullopt, "Downloader not found", false},
      {"error:", std::nullopt, std::nullopt, "", false},
      {R"({"total_size":10,"downloaded_size":4,"error":null})", 10, 4, "", false},
      {R"({"total_size":1.5,"downloaded_size":-3})", std::nullopt, std::nullopt, "", false},
      {R"({"total_size":18446744073709551615})", std::nullopt, std::nullopt, "", false},
      {R"({"error":"disk full"})", std::nullopt, std::nullopt, "disk full", false},
      {R"({"error":{"code":5}})", std::nullopt, std::nullopt, R"({"code":5})", false},
      {"[1,2]", std::nullopt, std::nullopt, "", true},
      {"", std::nullopt, std::nullopt, "", true},
      {"{\"total_size\":", std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    const DownloadData d = parse_download_data(c.answer);
    EXPECT_EQ(d.total, c.total) << c.answer;
    EXPECT_EQ(d.downloaded, c.downloaded) << c.answer;
    EXPECT_EQ(d.error, c.error) << c.answer;
    // Compares whether there is a parse error, not its wording, which comes from the parser.
    EXPECT_EQ(d.parse_error.has_value(), c.unreadable) << c.answer;
  }
}

// Reuses the progress fixture for tests that enter one step earlier, at handleUpdate, where the
// file name is looked up and the dialog is built. Deriving from it shares the setup only; the base
// fixture's tests do not run again here.
class UpdateDialogTest : public UpdateProgressTest {
 protected:
  UpdateDialogContext dialog_context() {
    UpdateDialogContext c;
    c.env = &env;
    c.dialogs = &manager;
    c.events = std::shared_ptr<desktop::widgets::UpdateEvents>(std::shared_ptr<void>(), &events);
    c.sessionId = ctx.sessionId;
    c.appName = "Parlane";
    c.extracting = extracting;
    return c;
  }
  // Needs an open dialog. Gives an empty string when the dialog has no title or its title is no
  // plain text node.
  std::string title() {
    const auto& body = manager.top()->body();
    if (!body.title) return {};
    const auto* t = std::get_if<common::TextNode>(&body.title->v);
    return t != nullptr ? t->text : std::string();
  }
};

TEST_F(UpdateDialogTest, NoFileForTheReleaseShowsTheCoresError) {
  // The stand-in core downloads nothing and says so.
  handleUpdate(dialog_context(), "https://example.invalid/releases/tag/1.2");
  settle();
  ASSERT_NE(manager.top(), nullptr);
  const std::string tag = manager.top()->tag();
  // The core's reason is part of this box's tag, so it differs from the tag of the box for a
  // failed download, which ends in "Error-Error".
  EXPECT_NE(tag.find("custom-nocancel-nook-hasclose-Error-the stand-in core downloads nothing"), std::string::npos) << tag;
  EXPECT_TRUE(set_keys().empty()) << "no download is started";
  const auto calls = backdoor->calls_of("main_get_common_sync");
  ASSERT_FALSE(calls.empty());
  // The release name comes from the end of the page's address: ".../tag/1.2" is asked for as
  // "download-file-1.2".
  EXPECT_EQ(calls.front()["args"]["key"], "download-file-1.2");
}

TEST_F(UpdateDialogTest, DownloadsWithProgressAndCancels) {
  backdoor->script("main_get_common_sync", {{"result", "app-1.2.dmg"}, {"times", 1}});
  // Set as a run before this one might have left it, to show that handleUpdate puts it back to
  // false.
  extracting->set(true);
  handleUpdate(dialog_context(), "https://example.invalid/releases/tag/1.2");
  settle();
  EXPECT_FALSE(extracting->get()) << "a new download starts unprepared";
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_EQ(title(), "Downloading {Parlane}");
  const auto start = backdoor->calls_of("main_set_common");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["args"]["key"], "download-new-version");
  // Made of two parts: the page's address with "tag" turned into "download", then the file name
  // the core gave, joined by a slash.
  EXPECT_EQ(start[0]["args"]["value"], "https://example.invalid/releases/download/1.2/app-1.2.dmg");

  // The bar follows the download data; preparing hides Cancel and retitles the dialog.
  backdoor->script("main_get_common_sync", {{"result", R"({"total_size":200,"downloaded_size":50})"}, {"times", 1}});
  events.send("download-new-version", {{"id", "d7"}});
  poll(1);
  const auto* bar = std::get_if<common::ProgressNode>(&manager.top()->body().content.v);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value, std::optional<double>(0.25));
  EXPECT_EQ(bar->height, 20);
  EXPECT_EQ(bar->track, std::optional<common::Argb>(0xFFE0E0E0));
  extracting->set(true);
  // Checked right after set, with no settle between: the dialog follows the flag at once.
  EXPECT_EQ(title(), "Preparing for installation ...");
  EXPECT_EQ(common::find_button(manager.top()->body(), "Cancel"), nullptr);
  extracting->set(false);

  // Cancel stops the polling, asks the core to drop the download and closes once the core has forgotten it.
  const auto* cancel = common::find_button(manager.top()->body(), "Cancel");
  ASSERT_NE(cancel, nullptr);
  auto press = cancel->on_pressed;
  press();
  settle();
  EXPECT_NE(manager.top(), nullptr) << "the dialog waits for the core first";
  // The read one interval later finds no downloader, as nothing is scripted for it, and that lets
  // the dialog close.
  scheduler.advance(UpdateProgress::kPollInterval);
  settle();
  EXPECT_EQ(manager.top(), nullptr);
  bool cancelled = false;
  for (const auto& call : backdoor->calls_of("main_set_common")) {
    if (call["args"]["key"] == "cancel-downloader" && call["args"]["value"] == "d7") cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  poll(3);
  // Three reads at most: the lookup of the file name, one progress read, and one question after
  // Cancel whether the download is gone. The three polls just before must not add to them.
  EXPECT_TRUE(backdoor->calls_of("main_get_common_sync").size() <= 3u) << "no progress read after Cancel";
}

// The dialogs' waits belong to the window that shows them (a window that goes with a dialog still open ends the
// wait with it; a detached wait would stay suspended for good): the download dialog's, then the failure box's.
TEST_F(UpdateDialogTest, TheDialogsWaitsAreOwnedByTheWindow) {
  runtime::TaskSet window_tasks;
  UpdateDialogContext c = dialog_context();
  // Hands the dialogs' waiting tasks to a set held by this test, which plays the window. The size
  // of the set then tells how many waits are still open.
  c.spawn = [&](runtime::Task<void> task) { window_tasks.add(std::move(task)); };
  backdoor->script("main_get_common_sync", {{"result", "app-1.2.dmg"}, {"times", 1}});
  handleUpdate(c, "https://example.invalid/releases/tag/1.2");
  settle();
  ASSERT_NE(manager.top(), nullptr);
  EXPECT_EQ(title(), "Downloading {Parlane}");
  EXPECT_EQ(window_tasks.size(), 1u) << "the download dialog's wait";
  events.send("download-new-version", {{"error", "no disk"}});
  settle();
  ASSERT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error"));
  EXPECT_EQ(window_tasks.size(), 1u) << "the download dialog's wait ended with it; the failure box's is held";
  window_tasks.cancel_all();  // the window goes with the box open
  EXPECT_TRUE(manager.existing("custom-nocancel-nook-hasclose-Error-Error")) << "the box goes with the window's dialogs";
}

TEST_F(UpdateDialogTest, CoreEventsReachTheProgressThroughTheWindowsRegistry) {
  models::PlatformFfiEnvironment ffi_env{.scheduler = scheduler, .log = [](const std::string&) {}};
  models::PlatformFFI ffi(std::move(ffi_env));
  auto init = ffi.init("main");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, init));
  PlatformUpdateEvents core_events(ffi);
  std::vector<std::map<std::string, std::string>> seen;
  core_events.listen("download-new-version", [&](const auto& event) { seen.push_back(event); });
  // Registered under the same name to show that it replaces the first handler. The added "by"
  // tells which of the two ran.
  core_events.listen("download-new-version", [&](const auto& event) {
    seen.push_back(event);
    seen.back()["by"] = "second";
  });
  // The handler gets flat text fields. "name" selects the handler and is not passed on, the number
  // 3 becomes "3", and the nested object arrives as compact JSON text.
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main", R"({"name":"download-new-version","id":"d9","size":3,"nested":{"a":[1,true]}})"));
  for (int i = 0; i < 3; ++i) settle();
  ASSERT_EQ(seen.size(), 1u) << "a later handler replaces the earlier one";
  EXPECT_EQ(seen[0], (std::map<std::string, std::string>{
                         {"id", "d9"}, {"size", "3"}, {"nested", R"({"a":[1,true]})"}, {"by", "second"}}));
  core_events.unlisten("download-new-version");
  ASSERT_TRUE(backdoor->parlane_test_push_global_event("main", R"({"name":"download-new-version","id":"d10"})"));
  // The same number of settles that was enough to deliver the first event, so the unchanged count
  // means the event was dropped and not merely late.
  for (int i = 0; i < 3; ++i) settle();
  EXPECT_EQ(seen.size(), 1u) << "nothing after unlisten";
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
