// What a remote program's OSC 52 request does to the local clipboard: the form and size checks (payloads encoded by
// Python's base64), the permission table, the consent notice's state, and the notice's positive action.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/terminal_clipboard.hpp"

namespace velmora::ui::models {
namespace {

// Python's Base64 of the bytes a Python expression makes.
std::string python_base64(const std::string& code_for_bytes) {
  // The argument is pasted into the program text, so it has to be one Python expression giving
  // bytes. write() adds no newline, unlike print(), whose newline would end up inside the payload.
  const auto result =
      velmora::testing::run_python("import base64,sys; sys.stdout.write(base64.b64encode(" + code_for_bytes +
                                   ").decode())");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Runs the real rules with callbacks that note what they were given. They capture this, so a
// Recorder must not be copied or moved; they read permission and clipboardWorks at each request,
// so a test may change both after building it.
struct Recorder {
  TerminalClipboardWritePermission permission = TerminalClipboardWritePermission::allowed;
  bool clipboardWorks = true;
  std::vector<std::string> written, blocked, succeeded, logs;
  TerminalClipboardRules rules{{
      .permission = [this] { return permission; },
      .writeClipboard =
          [this](const std::string& text) {
            if (!clipboardWorks) return false;
            written.push_back(text);
            return true;
          },
      .onBlocked = [this](const std::string& text) { blocked.push_back(text); },
      .onSucceeded = [this](const std::string& text) { succeeded.push_back(text); },
      .log = [this](const std::string& line) { logs.push_back(line); },
  }};
};

TEST(TerminalClipboardTest, RequestsAreCheckedForFormSelectionAndPermission) {
  const std::string hello = python_base64("'héllo ✓ 世界'.encode()");
  // 0xff occurs in no UTF-8 text; the letters around it are good, so one bad byte is enough to
  // refuse the payload.
  const std::string not_utf8 = python_base64("bytes([0x66,0xff,0x6f])");
  // The three bytes are U+D800 put through the UTF-8 scheme, which UTF-8 forbids; a decoder
  // checking only the lead and continuation bits would let them through.
  const std::string surrogate = python_base64("b'\\xed\\xa0\\x80'");
  using P = TerminalClipboardWritePermission;
  struct Case {
    const char* what;
    std::string code;
    std::vector<std::string> arguments;
    P permission;
    bool written, blocked;
    std::vector<std::string> logs;
  };
  // Known but unsupported selections are told from unknown ones: p alone is ignored, pc still
  // writes for its c and logs the rest, while x and an uppercase C are malformed. Except for the
  // other code, which passes without a word, each request that writes nothing is logged. aGk would
  // decode to hi if it had its = sign.
  const Case cases[] = {
      {"clipboard", "52", {"c", hello}, P::allowed, true, false, {}},
      {"empty selection is the clipboard", "52", {"", hello}, P::allowed, true, false, {}},
      {"clipboard among others", "52", {"pc", hello}, P::allowed, true, false,
       {"[ParlaneTerminal] Ignored unsupported OSC 52 selections"}},
      {"primary alone", "52", {"p", hello}, P::allowed, false, false,
       {"[ParlaneTerminal] Ignored unsupported OSC 52 selection"}},
      {"unknown selection", "52", {"x", hello}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 command"}},
      {"upper-case selection", "52", {"C", hello}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 command"}},
      {"query, writes allowed", "52", {"c", "?"}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected OSC 52 clipboard query"}},
      {"one argument", "52", {"c"}, P::allowed, false, false, {"[ParlaneTerminal] Rejected malformed OSC 52 command"}},
      {"three arguments", "52", {"c", hello, "x"}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 command"}},
      {"another code", "8", {"", "http://x"}, P::allowed, false, false, {}},
      {"refused by the user", "52", {"c", hello}, P::denied, false, false,
       {"[ParlaneTerminal] Rejected unauthorized OSC 52 write"}},
      {"undecided", "52", {"c", hello}, P::unconfigured, false, true,
       {"[ParlaneTerminal] Blocked OSC 52 write pending consent"}},
      {"bytes not UTF-8", "52", {"c", not_utf8}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 payload"}},
      {"an encoded surrogate", "52", {"c", surrogate}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 payload"}},
      {"not Base64", "52", {"c", "aGk*"}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 payload"}},
      {"Base64 without its filling", "52", {"c", "aGk"}, P::allowed, false, false,
       {"[ParlaneTerminal] Rejected malformed OSC 52 payload"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.permission = c.permission;
    r.rules.handlePrivateOsc(c.code, c.arguments);
    EXPECT_EQ(r.logs, c.logs) << c.what;
    EXPECT_EQ(r.written.size(), c.written ? 1u : 0u) << c.what;
    EXPECT_EQ(r.succeeded.size(), c.written ? 1u : 0u) << c.what;
    EXPECT_EQ(r.blocked.size(), c.blocked ? 1u : 0u) << c.what;
    if (c.written) {
      EXPECT_EQ(r.written[0], "héllo ✓ 世界") << c.what;
    }
    if (c.blocked) {
      EXPECT_EQ(r.blocked[0], "héllo ✓ 世界") << c.what;
    }
  }
}

TEST(TerminalClipboardTest, AFailedWriteFallsBackToTheNotice) {
  Recorder r;
  // permission keeps its default of allowed, so the write is tried, and it is the false from
  // writeClipboard that sends the decoded text to onBlocked.
  r.clipboardWorks = false;
  r.rules.handlePrivateOsc("52", {"c", python_base64("b'abc'")});
  EXPECT_EQ(r.blocked, std::vector<std::string>{"abc"});
  EXPECT_TRUE(r.succeeded.empty());
  EXPECT_EQ(r.logs, std::vector<std::string>{"[ParlaneTerminal] OSC 52 clipboard write requires interaction"});
}

TEST(TerminalClipboardTest, PayloadsAreBoundedAtSixteenMebibytes) {
  const std::string exact = python_base64("b'a' * 16777216");
  // One byte more but the same encoded length: 16777216 and 16777217 bytes both take 5592406
  // groups of up to 3, hence 22369624 characters. The length check alone cannot tell them apart,
  // so the limit has to hold for the decoded size too.
  const std::string over = python_base64("b'a' * 16777217");
  ASSERT_EQ(exact.size(), kMaxClipboardPayloadChars);
  auto decoded = decodeClipboardPayload(exact);
  ASSERT_TRUE(decoded.text);
  EXPECT_EQ(decoded.text->size(), 16777216u);
  Recorder r;
  r.rules.handlePrivateOsc("52", {"c", over});
  EXPECT_EQ(r.logs, std::vector<std::string>{"[ParlaneTerminal] Rejected oversized OSC 52 payload"});
  EXPECT_TRUE(r.written.empty());
  // A long text is refused by its length alone, whatever it holds.
  EXPECT_EQ(decodeClipboardPayload(std::string(kMaxClipboardPayloadChars + 1, '*')).error,
            ClipboardPayloadError::oversized);
}

TEST(TerminalClipboardTest, PermissionTable) {
  using P = TerminalClipboardWritePermission;
  struct Case {
    bool clipboardPermitted;
    const char* option;
    bool canPrompt;
    P result;
  };
  // A clipboard that is not permitted denies whatever the option says. Past that, Y allows without
  // a prompt, the empty option is unconfigured only if a prompt is possible, and the other values
  // deny, y and yes included.
  const Case cases[] = {
      {false, "Y", true, P::denied},      {false, "", true, P::denied},   {true, "Y", false, P::allowed},
      {true, "Y", true, P::allowed},      {true, "", true, P::unconfigured}, {true, "", false, P::denied},
      {true, "N", true, P::denied},       {true, "y", true, P::denied},   {true, "yes", true, P::denied},
  };
  for (const auto& c : cases) {
    // The function takes the option first and the clipboard permission last, unlike the columns of
    // the table; the two bools swapped would still compile.
    EXPECT_EQ(terminalClipboardWritePermission(c.option, c.canPrompt, c.clipboardPermitted), c.result)
        << c.clipboardPermitted << " '" << c.option << "' " << c.canPrompt;
  }
  // An undecided option is enough only with a true first argument; Y is enough without it.
  EXPECT_TRUE(canHandleTerminalClipboardWriteRequest(true, ""));
  EXPECT_TRUE(canHandleTerminalClipboardWriteRequest(false, "Y"));
  EXPECT_FALSE(canHandleTerminalClipboardWriteRequest(false, ""));
  EXPECT_FALSE(canHandleTerminalClipboardWriteRequest(false, "N"));
}

TEST(TerminalClipboardTest, NoticeActsOnTheNewestRequestAndOneActionAtATime) {
  TerminalClipboardNoticeCoordinator notice;
  int changes = 0;
  notice.onChanged = [&] { ++changes; };
  const TerminalClipboardSource tab1{"123456789", "tab-1", 1}, tab2{"123456789", "tab-2", 2};
  const auto writable = [](const TerminalClipboardSource&) { return true; };

  // Undecided: the first request shows the notice, asking for a lasting decision.
  auto shown = notice.recordBlocked(writable, "", tab1, "first");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->askForPermission);
  EXPECT_TRUE(notice.visible() && notice.actionsEnabled());
  // A second one while it is idle replaces the request without a second notice, keeping the notice's kind.
  EXPECT_FALSE(notice.recordBlocked(writable, "Y", tab2, "second"));
  ASSERT_TRUE(notice.current());
  EXPECT_EQ(notice.current()->text, "second");
  EXPECT_TRUE(notice.current()->askForPermission);
  // A source matches only as a whole: the last one asked for below shares its first two fields
  // with tab2 and differs in the number alone.
  EXPECT_FALSE(notice.currentForSource(tab1));
  EXPECT_TRUE(notice.currentForSource(tab2));
  EXPECT_FALSE(notice.currentForSource({"123456789", "tab-2", 3}));

  // One action at a time: a second press claims nothing, requests meanwhile are dropped.
  auto claimed = notice.claimCurrentAction();
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(notice.actionsEnabled());
  EXPECT_FALSE(notice.claimCurrentAction());
  EXPECT_FALSE(notice.recordBlocked(writable, "", tab1, "dropped"));
  EXPECT_EQ(notice.current()->text, "second");
  notice.releaseAction();
  EXPECT_TRUE(notice.actionsEnabled());
  // The count runs from the start: of the six recording, claiming and releasing calls above, two
  // reported a change.
  EXPECT_EQ(changes, 2);

  // beginClose() turns the actions off; the request itself goes with clear(), after which there is
  // nothing left to close and a second beginClose() returns false.
  EXPECT_TRUE(notice.beginClose());
  EXPECT_FALSE(notice.actionsEnabled());
  notice.clear();
  EXPECT_FALSE(notice.visible() || notice.busy() || notice.current());
  EXPECT_FALSE(notice.beginClose());

  // Refused: a decided "N", another value, or a request that may no longer be written.
  EXPECT_FALSE(notice.recordBlocked(writable, "N", tab1, "x"));
  EXPECT_FALSE(notice.recordBlocked(writable, "maybe", tab1, "x"));
  EXPECT_FALSE(notice.recordBlocked([](const TerminalClipboardSource&) { return false; }, "", tab1, "x"));
  EXPECT_FALSE(notice.visible());
  // With writes allowed (a failed write came back) the notice offers a one-time copy.
  shown = notice.recordBlocked(writable, "Y", tab1, "again");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->askForPermission);
}

TEST(TerminalClipboardTest, CompletingAWriteStoresTheDecisionOnlyAfterTheTextIsWritten) {
  std::vector<std::string> clipboard;
  int stored = 0;
  const auto works = [&](const std::string& text) {
    clipboard.push_back(text);
    return true;
  };
  const auto fails = [](const std::string&) { return false; };
  EXPECT_TRUE(completeTerminalClipboardWrite(true, "t", works, [&] { ++stored; }));
  EXPECT_EQ(clipboard, std::vector<std::string>{"t"});
  EXPECT_EQ(stored, 1);
  // With false as the first argument the text is not even offered to the clipboard: u is missing
  // from it afterwards.
  EXPECT_FALSE(completeTerminalClipboardWrite(false, "u", works, [&] { ++stored; }));
  // A failed write must not leave a lasting decision behind for a text that never reached the
  // clipboard.
  EXPECT_FALSE(completeTerminalClipboardWrite(true, "v", fails, [&] { ++stored; }));
  EXPECT_EQ(clipboard.size(), 1u);
  EXPECT_EQ(stored, 1);
  // Without a store callback there is no decision to keep, and the written text alone makes it a
  // success.
  EXPECT_TRUE(completeTerminalClipboardWrite(true, "w", works, nullptr));
}

}  // namespace
}  // namespace velmora::ui::models
