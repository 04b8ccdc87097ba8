// A terminal of a terminal session against the stand-in core, whose terminals are a real /bin/sh on a
// pseudo-terminal: what the shell prints reaches the terminal view byte for byte (compared by Python), input typed
// early waits for the terminal, sizes follow the view. The core's answers that a real shell cannot produce on
// demand (replays, persistent sessions, refusals, timeouts) are scripted through the backdoor.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/every_byte_shell.hpp"
#include "velmora/ui/models/terminal_clipboard_notice.hpp"
#include "velmora/ui/models/terminal_model.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

class TerminalModelTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    SessionFixture::SetUp();
    start("123456789", {.isTerminal = true});
    terminal = TerminalModel::create(*ffi, 1);
    terminal->hooks.write = [this](std::string_view bytes) { screen.append(bytes); };
    terminal->hooks.openPersistentSessions = [this](const std::vector<int32_t>& ids) { tabs_asked.push_back(ids); };
  }
  void TearDown() override {
    terminal.reset();
    SessionFixture::TearDown();
  }
  // Gives the real shell real time (at most 10 s) until `done` holds.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void answer(json event) {
    event["name"] = "terminal_response";
    push(event);
  }
  std::vector<std::string> inputs_sent() const {
    std::vector<std::string> out;
    for (const json& call : backdoor->calls_of("session_send_terminal_input")) out.push_back(call["args"]["data"]);
    return out;
  }

  std::shared_ptr<TerminalModel> terminal;
  std::string screen;
  std::vector<std::vector<int32_t>> tabs_asked;
};

TEST_F(TerminalModelTest, EveryByteARealShellPrintsReachesTheTerminalView) {
  // The every-byte command is typed in small pieces before the terminal is open: they wait, and go in their order
  // once it is.
  const std::string command = bridge::testing::every_byte_printf_command();
  for (std::size_t at = 0; at < command.size(); at += 61) terminal->sendInput(command.substr(at, 61));
  settle();
  EXPECT_TRUE(inputs_sent().empty()) << "nothing is sent before the terminal is open";
  push(testing::peer_info_event(json::array()));  // a terminal connection's peer information opens its terminals
  ASSERT_TRUE(wait_for([&] { return screen.find("END") != std::string::npos; })) << screen;
  EXPECT_EQ(terminal->state().get(), TerminalState::open);
  std::string joined;
  for (const std::string& piece : inputs_sent()) joined += piece;
  EXPECT_EQ(joined, command);
  auto verdict = bridge::testing::every_byte_verdict(screen);
  ASSERT_EQ(verdict.exit_code, 0) << verdict.err;
  EXPECT_EQ(verdict.out, "same\n");
}

TEST_F(TerminalModelTest, TheViewsSizeReachesTheShellAndItsExitEndsTheTerminal) {
  terminal->setViewSize(30, 90, 720, 480);
  runtime::Task<void> opening = terminal->openTerminal(false);
  ASSERT_TRUE(wait_for([&] { return terminal->state().get() == TerminalState::open; }));
  auto opened = backdoor->calls_of("session_open_terminal");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["args"]["rows"], 30);
  EXPECT_EQ(opened[0]["args"]["cols"], 90);
  // Sizes with a zero in them are not sent; the others are, and the shell sees them.
  struct Size {
    uint32_t rows, cols;
    int width, height;
    bool sent;
  };
  const Size sizes[] = {{0, 100, 800, 600, false}, {40, 0, 800, 600, false}, {40, 100, 0, 600, false},
                        {40, 100, 800, 0, false},  {40, 100, 800, 600, true}};
  for (const Size& size : sizes) {
    const std::size_t before = calls("session_resize_terminal");
    terminal->setViewSize(size.rows, size.cols, size.width, size.height);
    settle();
    EXPECT_EQ(calls("session_resize_terminal"), before + (size.sent ? 1 : 0)) << size.rows << "x" << size.cols;
  }
  terminal->sendInput("stty size; exit 3\n");
  ASSERT_TRUE(wait_for([&] { return terminal->state().get() == TerminalState::closed; })) << screen;
  EXPECT_NE(screen.find("40 100"), std::string::npos) << screen;
  EXPECT_EQ(terminal->exitCode(), 3);
  EXPECT_TRUE(screen.ends_with("\r\nTerminal closed with exit code: 3\r\n")) << screen;
  const std::size_t sent = calls("session_send_terminal_input");
  terminal->sendInput("echo late\n");
  settle();
  EXPECT_EQ(calls("session_send_terminal_input"), sent) << "a closed terminal sends nothing";
}

TEST_F(TerminalModelTest, ClosingEndsTheShellAndTheTerminalCountsClosedWhateverTheCoreAnswers) {
  runtime::Task<void> opening = terminal->openTerminal(false);
  ASSERT_TRUE(wait_for([&] { return terminal->state().get() == TerminalState::open; }));
  runtime::Task<void> closing = terminal->closeTerminal();
  EXPECT_EQ(terminal->state().get(), TerminalState::closed);
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, closing));
  EXPECT_EQ(calls("session_close_terminal"), 1u);
  // A core that never answers the close: given its 3 s, the terminal is closed all the same.
  ASSERT_TRUE(backdoor->parlane_test_script("session_close_terminal", R"({"never": true})"));
  runtime::Task<void> reopening = terminal->openTerminal(false);
  ASSERT_TRUE(wait_for([&] { return terminal->state().get() == TerminalState::open; }));
  runtime::Task<void> hanging = terminal->closeTerminal();
  drive(2900);
  EXPECT_FALSE(hanging.is_ready());
  drive(200);
  EXPECT_TRUE(hanging.is_ready());
  EXPECT_EQ(terminal->state().get(), TerminalState::closed);
  EXPECT_TRUE(logged("[Terminal 1] close timed out"));
}

TEST_F(TerminalModelTest, OpenFailuresShowInTheTerminal) {
  struct Case {
    const char* name;
    const char* script;  // the core's answer to the open call
    json event;          // the "opened" answer that follows, if any
    int wait_ms;
    std::string shown;
  };
  const Case cases[] = {
      {"refused call", R"({"error": {"code": "TERMINAL_FAILED", "message": "no pty"}})", nullptr, 0,
       "Failed to open terminal: no pty\r\n"},
      {"no answer", R"({"never": true})", nullptr, 5100, "Failed to open terminal: Connection timeout\r\n"},
      {"refused open", R"({"result": null})", {{"type", "opened"}, {"terminal_id", 1}, {"success", false}, {"message", "denied"}},
       0, "Failed to open terminal: denied\r\n"},
      {"refused open, text flag", R"({"result": null})",
       {{"type", "opened"}, {"terminal_id", "1"}, {"success", "false"}, {"message", "busy"}}, 0,
       "Failed to open terminal: busy\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen.clear();
    backdoor->parlane_test_clear_scripts();
    ASSERT_TRUE(backdoor->parlane_test_script("session_open_terminal", c.script));
    runtime::Task<void> opening = terminal->openTerminal(true);
    settle();
    if (!c.event.is_null()) answer(c.event);
    drive(c.wait_ms);
    EXPECT_EQ(screen, c.shown);
    EXPECT_EQ(terminal->state().get(), TerminalState::closed);
  }
  // The refused call is also logged.
  EXPECT_TRUE(logged("[Terminal 1] open failed: no pty"));
  // The core's errors show on their own lines; the terminal stays as it was.
  screen.clear();
  answer({{"type", "error"}, {"terminal_id", 1}, {"message", "boom"}});
  answer({{"type", "error"}, {"terminal_id", 1}});
  EXPECT_EQ(screen, "\r\nTerminal error: boom\r\n\r\nTerminal error: Unknown error\r\n");
  EXPECT_EQ(terminal->state().get(), TerminalState::closed);
}

// A remote program's OSC 52 write goes by the stored decision and the session's clipboard permission: written,
// handed to the window for consent (only when it can ask), or refused.
TEST_F(TerminalModelTest, ClipboardWritesFollowTheStoredDecisionAndTheSessionsPermission) {
  const auto encoded = velmora::testing::run_python("import base64; print(base64.b64encode('copié ✓'.encode()).decode())");
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
  const std::string payload = encoded.out.substr(0, encoded.out.find('\n'));
  struct Case {
    const char* option;
    std::optional<bool> clipboard;  // the session's permission; none: not given by the peer
    bool windowCanAsk;
    const char* outcome;  // "written", "blocked" or "refused"
  };
  const Case cases[] = {
      {"Y", std::nullopt, true, "written"}, {"Y", true, false, "written"},  {"Y", false, true, "refused"},
      {"", std::nullopt, true, "blocked"},  {"", std::nullopt, false, "refused"}, {"N", true, true, "refused"},
      {"", false, true, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("option '") + c.option + "' clipboard " +
                 (c.clipboard ? (*c.clipboard ? "on" : "off") : "absent") + (c.windowCanAsk ? ", can ask" : ""));
    auto stored = impl->mainSetLocalOption("allow-terminal-clipboard-write", c.option);
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, stored));
    auto& permissions = ffi->ffiModel().permissions();
    permissions.erase("clipboard");
    if (c.clipboard) permissions["clipboard"] = *c.clipboard;
    std::vector<std::string> written, blocked, succeeded;
    terminal->hooks.writeClipboard = [&](const std::string& text) {
      written.push_back(text);
      return true;
    };
    terminal->hooks.clipboardWriteSucceeded = [&](const std::string& text) { succeeded.push_back(text); };
    terminal->hooks.clipboardWriteBlocked = nullptr;
    if (c.windowCanAsk) terminal->hooks.clipboardWriteBlocked = [&](const std::string& text) { blocked.push_back(text); };
    terminal->handlePrivateOsc("52", {"c", payload});
    const std::string outcome = !written.empty() ? "written" : !blocked.empty() ? "blocked" : "refused";
    EXPECT_EQ(outcome, c.outcome);
    for (const auto* list : {&written, &blocked}) {
      for (const std::string& text : *list) EXPECT_EQ(text, "copié ✓");
    }
    EXPECT_EQ(succeeded, written);
  }
  EXPECT_TRUE(logged("[ParlaneTerminal] Rejected unauthorized OSC 52 write"));
  EXPECT_TRUE(logged("[ParlaneTerminal] Blocked OSC 52 write pending consent"));
}

// The window's clipboard notice: its buttons store the user's lasting decision in the core's local options, or
// copy once; a failed write or a decision that was not stored leaves the notice usable; closing the request's tab
// closes it.
TEST_F(TerminalModelTest, TheClipboardNoticesButtonsStoreTheDecisionOrCopyOnce) {
  std::vector<std::string> clipboard;
  bool clipboard_works = true;
  int shown = 0, dismissed = 0;
  std::set<std::string> open_tabs{"tab-1", "tab-2"};
  TerminalClipboardNotice notice(context, {
      .canWrite = [&](const TerminalClipboardSource& s) { return open_tabs.count(s.tabKey) > 0; },
      .writeClipboard =
          [&](const std::string& text) {
            if (clipboard_works) clipboard.push_back(text);
            return clipboard_works;
          },
      .show = [&] { ++shown; },
      .dismiss = [&] { ++dismissed; },
  });
  const auto set_option = [&](const std::string& value) {
    auto stored = impl->mainSetLocalOption("allow-terminal-clipboard-write", value);
    ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, stored));
  };
  const auto option = [&] { return impl->mainGetLocalOption("allow-terminal-clipboard-write").value_or("?"); };
  const auto run = [&](runtime::Task<void> task) { ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, task)); };
  const TerminalClipboardSource tab1{"123456789", "tab-1", 1}, tab2{"123456789", "tab-2", 2};

  // Undecided: "Enable" copies and stores "Y".
  set_option("");
  notice.handleBlocked(tab1, "one");
  ASSERT_EQ(shown, 1);
  ASSERT_TRUE(notice.coordinator.current() && notice.coordinator.current()->askForPermission);
  run(notice.positiveAction());
  EXPECT_EQ(clipboard, std::vector<std::string>{"one"});
  EXPECT_EQ(option(), "Y");
  EXPECT_EQ(dismissed, 1);
  notice.noticeClosed();

  // "Decline" stores "N"; later requests show nothing.
  set_option("");
  notice.handleBlocked(tab1, "two");
  run(notice.negativeAction());
  EXPECT_EQ(option(), "N");
  EXPECT_EQ(dismissed, 2);
  notice.noticeClosed();
  notice.handleBlocked(tab1, "three");
  EXPECT_EQ(shown, 2);
  EXPECT_FALSE(notice.coordinator.visible());

  // Allowed, but the write failed: a one-time copy; failing again leaves it usable, "Dismiss" decides nothing.
  set_option("Y");
  notice.handleBlocked(tab2, "four");
  ASSERT_EQ(shown, 3);
  EXPECT_FALSE(notice.coordinator.current()->askForPermission);
  clipboard_works = false;
  run(notice.positiveAction());
  EXPECT_EQ(dismissed, 2);
  EXPECT_TRUE(notice.coordinator.actionsEnabled());
  clipboard_works = true;
  // Closing another tab leaves the notice; the request's tab gone, its copy writes nothing.
  notice.closeForTab("tab-1");
  EXPECT_EQ(dismissed, 2);
  open_tabs.erase("tab-2");
  run(notice.positiveAction());
  EXPECT_EQ(clipboard, std::vector<std::string>{"one"});
  notice.closeForTab("tab-2");
  EXPECT_EQ(dismissed, 3);
  notice.noticeClosed();
  EXPECT_EQ(option(), "Y");

  // A decision the core does not store leaves the notice with its buttons working.
  open_tabs.insert("tab-2");
  set_option("");
  notice.handleBlocked(tab2, "five");
  ASSERT_TRUE(backdoor->parlane_test_script("main_set_local_option",
                                            R"({"error": {"code": "IO", "message": "disk full"}})"));
  run(notice.negativeAction());
  EXPECT_TRUE(logged("[TerminalTabPage] Failed to save terminal clipboard permission: disk full"));
  EXPECT_TRUE(notice.coordinator.actionsEnabled());
  run(notice.positiveAction());
  EXPECT_TRUE(logged("[TerminalTabPage] Failed to complete terminal clipboard write: disk full"));
  EXPECT_TRUE(notice.coordinator.actionsEnabled());
  EXPECT_EQ(dismissed, 3);
}

TEST_F(TerminalModelTest, ScriptedAnswersOfTheCore) {
  ASSERT_TRUE(backdoor->parlane_test_script("session_open_terminal", R"({"result": null})"));
  terminal->sendInput("early\n");
  // What waits for the open is bounded: a piece that would take it past 1 MiB is dropped (and logged).
  terminal->sendInput(std::string(TerminalModel::kMaxHeldInput, 'x'));
  EXPECT_TRUE(logged("input dropped: 1048576 bytes"));
  runtime::Task<void> opening = terminal->openTerminal(false);
  settle();
  EXPECT_EQ(terminal->state().get(), TerminalState::opening);
  // The view takes its size while the terminal opens: nothing is sent until it is open, then that size.
  terminal->setViewSize(30, 100, 600, 400);
  settle();
  EXPECT_EQ(calls("session_resize_terminal"), 0u);
  // Another terminal's answer is not this one's.
  answer({{"type", "opened"}, {"terminal_id", 2}, {"success", true}});
  EXPECT_EQ(terminal->state().get(), TerminalState::opening);
  // A reconnection to a terminal the core kept, with its pending output, and the other terminals it keeps.
  answer({{"type", "opened"},
          {"terminal_id", "1"},
          {"success", "True"},
          {"message", "Reconnected to existing terminal with pending output"},
          {"persistent_sessions", {1, 4, 5}}});
  EXPECT_EQ(terminal->state().get(), TerminalState::open);
  EXPECT_EQ(tabs_asked, (std::vector<std::vector<int32_t>>{{4, 5}}));
  EXPECT_EQ(inputs_sent(), std::vector<std::string>{"early\n"});
  const json resized = backdoor->calls_of("session_resize_terminal");
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0]["args"]["rows"], 30);
  EXPECT_EQ(resized[0]["args"]["cols"], 100);
  // The replayed output asks the view for its cursor position; the view's answer is not sent, as it was answered
  // when the output was first shown. The next output's questions are answered.
  terminal->hooks.write = [this](std::string_view bytes) {
    screen.append(bytes);
    terminal->sendViewReply("\x1b[1;1R");
  };
  answer({{"type", "data"}, {"terminal_id", 1}, {"data", {0x1b, '[', '6', 'n', 0xff}}});
  EXPECT_EQ(screen, std::string("\x1b[6n\xff"));
  EXPECT_EQ(inputs_sent().size(), 1u);
  answer({{"type", "data"}, {"terminal_id", 1}, {"data", "aGk="}});
  EXPECT_EQ(screen, std::string("\x1b[6n\xffhi"));
  EXPECT_EQ(inputs_sent(), (std::vector<std::string>{"early\n", "\x1b[1;1R"}));
  // Output that is neither Base64 nor bytes is dropped; errors are kept; the close ends the terminal.
  answer({{"type", "data"}, {"terminal_id", 1}, {"data", "not base64!"}});
  answer({{"type", "data"}, {"terminal_id", 1}, {"data", {1, 300}}});
  EXPECT_EQ(screen, std::string("\x1b[6n\xffhi"));
  answer({{"type", "error"}, {"terminal_id", 1}, {"message", "write failed"}});
  EXPECT_EQ(terminal->lastError(), "write failed");
  answer({{"type", "closed"}, {"terminal_id", 1}, {"exit_code", 130}});
  EXPECT_EQ(terminal->state().get(), TerminalState::closed);
  EXPECT_EQ(terminal->exitCode(), 130);
  // A peer naming thousands of terminals (and some twice) gets the first hundred distinct ones back as tabs.
  json many = json::array();
  for (int i = 2; i < 4002; ++i) many.push_back(i % 2000);
  ASSERT_TRUE(backdoor->parlane_test_script("session_open_terminal", R"({"result": null})"));
  runtime::Task<void> reopening = terminal->openTerminal(true);
  settle();
  answer({{"type", "opened"}, {"terminal_id", 1}, {"success", true}, {"persistent_sessions", many}});
  ASSERT_EQ(tabs_asked.size(), 2u);
  ASSERT_EQ(tabs_asked[1].size(), TerminalModel::kMaxRestoredTabs);
  EXPECT_EQ(tabs_asked[1].front(), 2);
  EXPECT_EQ(tabs_asked[1].back(), 101);
  EXPECT_TRUE(logged("persistent sessions beyond 100 not restored"));
}

// The session routes each answer to the terminal its id names, and to none when the id is no 32-bit number.
TEST_F(TerminalModelTest, AnswersReachOnlyTheTerminalTheirIdNames) {
  struct Recorder final : TerminalSink {
    void handleEvent(const Json& event) override { ids.push_back(event["terminal_id"].dump()); }
    void openTerminal() override {}
    void dispose() override {}
    std::vector<std::string> ids;
  };
  auto recorder = std::make_shared<Recorder>();
  ffi->registerTerminalModel(1, recorder);
  for (const json& id : {json(1), json("1"), json("1x"), json(4294967297), json(1.0), json(nullptr)}) {
    answer({{"type", "error"}, {"terminal_id", id}, {"message", "m"}});
  }
  EXPECT_EQ(recorder->ids, (std::vector<std::string>{"1", "\"1\""}));
}

TEST(TerminalEvents, IdsAndOutputDecode) {
  struct IdCase {
    json event;
    std::optional<int32_t> id;
  };
  const IdCase ids[] = {{{{"terminal_id", 7}}, 7},           {{{"terminal_id", "7"}}, 7},
                        {{{"terminal_id", "-2"}}, -2},        {{{"terminal_id", "7x"}}, std::nullopt},
                        {{{"terminal_id", ""}}, std::nullopt}, {{{"terminal_id", 1.5}}, std::nullopt},
                        {{{"terminal_id", 4294967297}}, std::nullopt}, {json::object(), std::nullopt},
                        {json::array(), std::nullopt}};
  for (const IdCase& c : ids) EXPECT_EQ(getTerminalIdFromEvt(c.event), c.id) << c.event.dump();
  struct DataCase {
    json data;
    std::optional<std::string> bytes;
  };
  const DataCase data[] = {{"", std::string()},
                           {"AP8K", std::string("\x00\xff\n", 3)},
                           {json::array({0, 255, 10}), std::string("\x00\xff\n", 3)},
                           {json::array(), std::string()},
                           {json::array({256}), std::nullopt},
                           {json::array({-1}), std::nullopt},
                           {json::array({"a"}), std::nullopt},
                           {"A", std::nullopt},
                           {42, std::nullopt}};
  for (const DataCase& c : data) EXPECT_EQ(decodeTerminalData(c.data), c.bytes) << c.data.dump();
}

TEST(TerminalEvents, Base64OutputDecodesAsPythonEncodesIt) {
  // Python's base64 encodes every byte value in blocks of every length that padding distinguishes.
  auto encoded = velmora::testing::run_python(
      "import base64,json\nprint(json.dumps([base64.b64encode(bytes(range(256))[:n]).decode() for n in (253,254,255,256)]))",
      {}, "");
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
  const json texts = json::parse(encoded.out);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(decodeTerminalData(texts[i]), all.substr(0, 253 + i));
  }
}

}  // namespace
}  // namespace velmora::ui::models

namespace velmora::ui::models {
namespace {

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Pastes `input` into a real interactive bash on a pseudo-terminal (Python's pty driving it): "ran" when bash ran the
// smuggled command, "safe" otherwise.
std::string bash_after_paste(const std::string& input) {
  velmora::testing::TempDir dir("velmora-paste");
  const auto result = velmora::testing::run_oracle("bash_paste.py", {dir.path().string()}, hex_of(input));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

// Clipboard texts that try to end the paste early and type a command of their own.
TEST(TerminalPasteTest, PastedTextCannotEndTheBracketedPasteForBash) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"an end marker, then the command", "echo hi;\x1b[201~touch pwned\r"},
      {"an end marker formed once another is taken out", "\x1b[20\x1b[201~1~touch pwned\r"},
      {"two markers nested in each other", "\x1b[2\x1b[20\x1b[201~1~01~touch pwned\r"},
  };
  // The oracle itself: the raw text, wrapped without taking markers out, does make bash run the command.
  ASSERT_EQ(bash_after_paste(std::string("\x1b[200~") + cases[0].text + "\x1b[201~"), "ran")
      << "bash did not run a command after a bare end marker: the check could not tell a fault";
  for (const auto& c : cases) {
    const std::string input = pasteInput(c.text, true);
    EXPECT_TRUE(input.starts_with("\x1b[200~") && input.ends_with("\x1b[201~")) << c.what;
    EXPECT_EQ(input.find("\x1b[201~"), input.size() - 6) << c.what;
    EXPECT_EQ(bash_after_paste(input), "safe") << c.what;
  }
  // Outside bracketed-paste mode the text goes as typed: the program asked for no markers.
  EXPECT_EQ(pasteInput("a\x1b[201~b", false), "a\x1b[201~b");
  EXPECT_EQ(pasteInput("", true), "\x1b[200~\x1b[201~");
  EXPECT_EQ(pasteInput("x\x1b[200~y", true), "\x1b[200~x\x1b[200~y\x1b[201~");
}

}  // namespace
}  // namespace velmora::ui::models

namespace velmora::ui::models {
namespace {

// The terminals of the connection that already have a tab are not asked for again (the window would only select
// them): of the peer's persistent list only the others come back, each once.
TEST_F(TerminalModelTest, PersistentTerminalsWithATabAreNotRestoredAgain) {
  struct Held final : TerminalSink {
    void handleEvent(const Json&) override {}
    void openTerminal() override {}
    void dispose() override {}
  };
  ffi->registerTerminalModel(3, std::make_shared<Held>());
  answer({{"type", "opened"}, {"terminal_id", 1}, {"success", true}, {"persistent_sessions", {1, 2, 3, 4, 2, "x", 5}}});
  ASSERT_EQ(tabs_asked.size(), 1u);
  EXPECT_EQ(tabs_asked[0], (std::vector<int32_t>{2, 4, 5}));
  ffi->unregisterTerminalModel(3);
}

// The peer's information opens the registered terminals; when it comes again (a reconnection) a terminal that is
// open is opened again, so that the core attaches it to the new connection, and one still opening is left alone.
TEST_F(TerminalModelTest, ThePeersInformationOpensAgainATerminalThatWasOpen) {
  ASSERT_TRUE(backdoor->parlane_test_script("session_open_terminal", R"({"never": true})"));
  ffi->openTerminals();
  settle();
  EXPECT_EQ(calls("session_open_terminal"), 1u);
  EXPECT_EQ(terminal->state().get(), TerminalState::opening);
  ffi->openTerminals();
  settle();
  EXPECT_EQ(calls("session_open_terminal"), 1u) << "an open under way is not repeated";
  answer({{"type", "opened"}, {"terminal_id", 1}, {"success", true}});
  ASSERT_EQ(terminal->state().get(), TerminalState::open);
  ffi->openTerminals();
  settle();
  EXPECT_EQ(calls("session_open_terminal"), 2u);
  EXPECT_EQ(terminal->state().get(), TerminalState::open);
}

}  // namespace
}  // namespace velmora::ui::models
