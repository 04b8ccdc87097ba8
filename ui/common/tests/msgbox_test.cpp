// Message boxes: the buttons each type asks for and what they do, the reconnect and self-pressing countdowns on
// the manual clock, the translation of their texts, the link runs of dialog texts and the icons.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "dialog_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/copy_fingerprint.hpp"
#include "velmora/ui/common/msgbox.hpp"

namespace velmora::ui::common {

// Runs show as their texts in a failure report.
void PrintTo(const TextRun& run, std::ostream* os) {
  *os << (run.link ? "link " : "plain ") << nlohmann::json(run.text).dump() << (run.link ? " -> " + run.url : "");
}

namespace {

using testing::DialogWindow;

// The words inside a type string pick the buttons. In this table "nocancel" takes Cancel away,
// "nook" takes OK away and "hasclose" adds Close, in whichever order they stand:
// "custom-nook-nocancel-hasclose" and "custom-nocancel-nook-hasclose" both leave just Close.
// "connecting" and "success" keep Cancel without OK, and "restarting" keeps OK alone.
TEST(MsgBox, ButtonsByTypeLeftToRight) {
  struct Case {
    const char* type;
    const char* title;
    const char* link;
    // The order counts, because the vectors are compared element by element. A non-empty link puts
    // JumpLink in front, and OK stays last.
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {"custom-nocancel", "T", "", {"T(OK)"}},
      {"custom-nook-nocancel-hasclose", "T", "", {"T(Close)"}},
      {"info", "T", "", {"T(Cancel)", "T(OK)"}},
      {"connecting", "T", "", {"T(Cancel)"}},
      {"success", "T", "", {"T(Cancel)"}},
      {"restarting", "T", "", {"T(OK)"}},
      {"nocancel-error", "T", "", {"T(OK)"}},
      {"custom-nocancel-nook-hasclose", "T", "", {"T(Close)"}},
      {"info", "T", "https://example.invalid/help", {"T(JumpLink)", "T(Cancel)", "T(OK)"}},
  };
  for (const Case& c : cases) {
    DialogWindow w;
    msgBox(w.env, "s1", c.type, c.title, "text", c.link, w.manager);
    EXPECT_EQ(w.buttons(), c.buttons) << c.type << " " << c.link;
    // The tag joins session id, type, title, text and link with dashes. With an empty link it
    // still ends in a dash, as in "s1-info-T-text-", so two boxes share a tag when these five
    // parts agree.
    EXPECT_EQ(w.manager.tags(), (std::vector<std::string>{std::string("s1-") + c.type + "-" + c.title + "-text-" + c.link}));
  }
}

// Each block builds its own window, so closed tabs recorded in one cannot show up in the next. The
// empty tag list after a press means that the box itself is gone, whatever happens to the tab.
TEST(MsgBox, OkOfACustomTypeNeverClosesTheConnectionOtherwiseItClosesTheTab) {
  {
    DialogWindow w;
    msgBox(w.env, "s1", "custom-nocancel", "Title", "text", "", w.manager);
    w.press("T(OK)");
    EXPECT_TRUE(w.manager.tags().empty());
    EXPECT_TRUE(w.closed_tabs.empty());
  }
  {
    DialogWindow w;
    msgBox(w.env, "s1", "error", "Connection Error", "text", "", w.manager);
    w.press("T(OK)");
    // The recorded entry is "<selected>" and not "s1", so the session id given to msgBox is not
    // what names the tab to close.
    EXPECT_EQ(w.closed_tabs, (std::vector<std::string>{"<selected>"}));
  }
  {
    DialogWindow w;
    // Set before the box opens, so the answer holds whether it is asked for at opening or at the
    // press.
    w.env.isPortForwardWindow = [] { return true; };
    msgBox(w.env, "s1", "error", "Connection Error", "text", "", w.manager);
    w.press("T(OK)");
    EXPECT_TRUE(w.closed_tabs.empty()) << "a port-forward window keeps its connection";
  }
  {
    DialogWindow w;
    int submitted = 0;
    msgBox(w.env, "s1", "error", "x", "text", "", w.manager, {.onSubmit = [&] { ++submitted; }});
    EXPECT_TRUE(static_cast<bool>(w.top().onSubmit));
    // Both callbacks are read as plain flags here: an empty onCancel is how a box shows that it
    // cannot be cancelled.
    EXPECT_FALSE(static_cast<bool>(w.top().onCancel)) << "no Cancel button, no Esc";
    // This calls the dialog's own callback instead of pressing the button, so it covers submitting
    // without a button. Running the pending work afterwards lets a deferred default action show
    // itself before the tab list is checked.
    w.top().onSubmit();
    w.scheduler.run_pending();
    EXPECT_EQ(submitted, 1);
    EXPECT_TRUE(w.closed_tabs.empty()) << "onSubmit replaces the default action";
  }
}

// The Reconnect button needs a handler, a time-out and the right title together. Its countdown is
// display alone: the label changes with the clock, while reconnecting waits for a press.
TEST(MsgBox, ReconnectCountsDownAndStaysDisabledOncePressed) {
  DialogWindow w;
  int reconnects = 0;
  msgBox(w.env, "s1", "error", "Connection Error", "text", "", w.manager,
         {.reconnect = [&](OverlayDialogManager&, const std::string& id, bool relay) {
            // The handler gets the id that was passed to msgBox, and relay is false for this
            // button.
            EXPECT_EQ(id, "s1");
            EXPECT_FALSE(relay);
            ++reconnects;
          },
          .reconnectTimeout = 2});
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"T(Reconnect) (2s)", "T(OK)"}));
  w.scheduler.advance(std::chrono::seconds(1));
  EXPECT_EQ(w.buttons().front(), "T(Reconnect) (1s)");
  // Two more seconds make three in all against a time-out of 2, so the label has to stop at 0 and
  // not run on to -1.
  w.scheduler.advance(std::chrono::seconds(2));
  EXPECT_EQ(w.buttons().front(), "T(Reconnect) (0s)");
  EXPECT_EQ(reconnects, 0) << "the reconnect countdown never presses itself";
  w.press("T(Reconnect) (0s)");
  EXPECT_EQ(reconnects, 1);
  // The label is unchanged after the press, so the button can still be found by it. Being disabled
  // is what keeps a second press from starting another reconnect.
  EXPECT_FALSE(w.enabled("T(Reconnect) (0s)"));
  // Without the "Connection Error" title or without a time-out there is no Reconnect.
  DialogWindow other;
  // Handler and time-out are both given again, so the title "Other" alone accounts for the missing
  // button.
  msgBox(other.env, "s1", "error", "Other", "text", "", other.manager,
         {.reconnect = [](OverlayDialogManager&, const std::string&, bool) {}, .reconnectTimeout = 2});
  EXPECT_EQ(other.buttons(), (std::vector<std::string>{"T(OK)"}));
}

// Here the countdown does press, but one tick after the label reaches zero, so that "(0s)" is
// visible for a full second.
TEST(MsgBox, SubmitTimeoutPressesOkOnTheFirstTickAtZero) {
  DialogWindow w;
  int submitted = 0;
  msgBox(w.env, "s1", "custom-nocancel", "T", "text", "", w.manager,
         {.onSubmit = [&] { ++submitted; }, .submitTimeout = 5});
  std::vector<std::string> labels;
  // The label is read before the clock moves, so pass 0 sees "(5s)" and pass 5 sees "(0s)". The
  // sixth advance then brings the clock to 6 seconds, and that tick presses OK and closes the box.
  for (int second = 0; second <= 5; ++second) {
    labels.push_back(w.buttons().front());
    w.scheduler.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"T(OK) (5s)", "T(OK) (4s)", "T(OK) (3s)", "T(OK) (2s)", "T(OK) (1s)",
                                              "T(OK) (0s)"}));
  EXPECT_EQ(submitted, 1) << "pressed at submitTimeout + 1 seconds";
  EXPECT_TRUE(w.manager.tags().empty());
  // More time after the box has closed must not submit again, so the timer has to end with the
  // press.
  w.scheduler.advance(std::chrono::seconds(5));
  EXPECT_EQ(submitted, 1);
}

// The button is tested without a dialog around it. The two flags compared are whether reaching the
// end presses the button, and whether the button still exists by then.
TEST(CountDownButton, WithoutSubmitOnTimeoutStaysAtZeroAndDiesWithItsOwner) {
  runtime::ManualScheduler scheduler;
  int pressed = 0, redraws = 0;
  auto button = std::make_unique<CountDownButton>(scheduler, "OK", [&] { ++pressed; }, 3, false, [&] { ++redraws; });
  button->start();
  scheduler.advance(std::chrono::seconds(10));
  EXPECT_EQ(button->remaining(), 0);
  EXPECT_EQ(pressed, 0);
  // One redraw for each change of the label, 3 to 2, 2 to 1 and 1 to 0. The other seven of the ten
  // seconds cause none, so the timer does not keep redrawing at zero.
  EXPECT_EQ(redraws, 3);
  auto timed = std::make_unique<CountDownButton>(scheduler, "OK", [&] { ++pressed; }, 3, true, [] {});
  timed->start();
  scheduler.advance(std::chrono::seconds(2));
  timed.reset();  // removed before the end: its timer must not act
  // Seven seconds in all go well past the 3-second countdown and its pressing tick, so a timer
  // that outlived the button would be noticed here.
  scheduler.advance(std::chrono::seconds(5));
  EXPECT_EQ(pressed, 0);
}

// A text is cut at ": " and each piece is looked up by itself, then joined again the same way. A
// leading key such as "id_change_tip" is also looked up apart from the words after it, while plain
// words go in as one key.
TEST(MsgBox, TextsAreTranslatedPieceByPiece) {
  // The wrapper makes the cuts visible: "T(Failed): T(x)" proves two lookups, where "T(Failed: x)"
  // would mean one.
  const auto tr = [](const std::string& key) { return "T(" + key + ")"; };
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const Case c : {Case{"id_change_tip please retry now", "T(id_change_tip) T(please retry now)"},
                       Case{"Failed to connect: timeout: 5s", "T(Failed to connect): T(timeout): T(5s)"},
                       Case{"connection_tip", "T(connection_tip)"},
                       Case{"plain words here", "T(plain words here)"},
                       Case{"Failed: x", "T(Failed): T(x)"}}) {
    EXPECT_EQ(msgbox_translate_text(c.text, tr), c.shown) << c.text;
  }
}

// The runs must add up to the original text, so the final "." or "!" stays in the shown part and
// is dropped from the URL alone. Punctuation inside the address, such as "?" and "=", stays in
// both.
TEST(MsgBox, LinkRunsShowTheirTrailingPunctuationButOpenWithoutIt) {
  const auto runs = split_links("See https://example.invalid/a?b=1. and http://x.invalid!");
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], (TextRun{"See ", false, ""}));
  EXPECT_EQ(runs[1], (TextRun{"https://example.invalid/a?b=1.", true, "https://example.invalid/a?b=1"}));
  EXPECT_EQ(runs[2], (TextRun{" and ", false, ""}));
  EXPECT_EQ(runs[3], (TextRun{"http://x.invalid!", true, "http://x.invalid"}));
  // A scheme with nothing behind it is no link, so the whole text stays one plain run.
  EXPECT_EQ(split_links("no link, only http:// alone").size(), 1u);
  DialogWindow w;
  msgBox(w.env, "s", "info", "T", "t", "ftp://example.invalid", w.manager);
  w.press("T(JumpLink)");
  EXPECT_TRUE(w.opened.empty()) << "a link that does not begin with http does nothing";
  EXPECT_EQ(w.manager.tags().size(), 1u) << "the box stays open";
}

// The core's texts are often Chinese: a link ends at the ideographic space (U+3000), the no-break space and the
// other blanks that JavaScript's "\s" names, as it does where the link pattern comes from. Node's RegExp cuts the
// same texts for comparison.
TEST(MsgBox, LinkRunsEndWhereJavaScriptsWhiteSpaceBegins) {
  // JSON-escaped, as the oracle reads them.
  const std::vector<std::string> texts = {
      R"(请访问 https://example.invalid/help\u3000然后重试)",
      R"(See http://example.invalid/a\u00a0and more)",
      R"(x https://example.invalid/\u2003y, http://example.invalid/z\u2028w)",
      R"(bom https://example.invalid/\ufeffrest)",
      R"(tab https://example.invalid/t\tnext line https://example.invalid/n\nend)",
      R"(no break inside https://example.invalid/\u200bzero-width-is-no-space.)",
      R"(ends with a link https://example.invalid/p?q=1!)",
      R"(https://\u3000 only a scheme)",
  };
  // One quoted JSON string per line. Tabs and line breaks stay escaped inside it, so a text that
  // contains "\n" still takes a single input line and the answers can be matched by position.
  std::string input;
  std::vector<std::string> decoded;
  for (const std::string& escaped : texts) {
    input += "\"" + escaped + "\"\n";
    // Decoded from the same escaped form that the oracle gets, so both sides split identical
    // characters.
    decoded.push_back(nlohmann::json::parse("\"" + escaped + "\"").get<std::string>());
  }
  const auto oracle = velmora::testing::run_oracle("link_runs.js", {}, input);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream out(oracle.out);
  for (const std::string& text : decoded) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line)) << "no answer for " << text;
    std::vector<TextRun> expected;
    for (const auto& run : nlohmann::json::parse(line)) {
      // Each answer line is an array of triples: shown text, whether it is a link, and the URL.
      expected.push_back(TextRun{run[0].get<std::string>(), run[1].get<bool>(), run[2].get<std::string>()});
    }
    EXPECT_EQ(split_links(text), expected) << text;
  }
}

// An empty fingerprint leaves the clipboard alone but still shows a toast, which is why two toasts
// are expected for one copy.
TEST(MsgBox, CopyingAFingerprintPutsItOnTheClipboardAndTellsSo) {
  testing::DialogWindow w;
  std::vector<std::string> clipboard;
  w.env.setClipboardText = [&](const std::string& text) { clipboard.push_back(text); };
  onCopyFingerprint(w.env, "");
  EXPECT_TRUE(clipboard.empty()) << "nothing to copy";
  onCopyFingerprint(w.env, "a1b2 c3d4");
  EXPECT_EQ(clipboard, (std::vector<std::string>{"a1b2 c3d4"}));
  std::vector<std::string> shown;
  for (const Toast& toast : w.toasts.toasts().get()) shown.push_back(toast.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"T(no fingerprints)", "a1b2 c3d4\nT(Copied)"}));
}

// Icon and colour are chosen separately: "error-info" has the info icon in the error colour.
// Password types have no icon, except "re-input-password", which counts as an error.
TEST(MsgBox, IconAndColourRules) {
  struct Case {
    const char* type;
    const char* icon;
    Argb colour;
  };
  for (const Case c : {Case{"error", "close", 0xFFE04F5F}, Case{"re-input-password", "close", 0xFFE04F5F},
                       Case{"wait-uac", "hourglass", 0xFF2C8CFF}, Case{"success", "checkCircle", 0xFF32BEA6},
                       Case{"on-uac", "shield", 0xFF2C8CFF}, Case{"custom-nocancel-info", "info", 0xFF2C8CFF},
                       Case{"error-info", "info", 0xFFE04F5F}, Case{"input-password", "", 0xFFAD448E},
                       Case{"custom-os-password", "", 0xFFAD448E}}) {
    EXPECT_EQ(msgboxIcon(c.type), c.icon) << c.type;
    EXPECT_EQ(msgbox_icon_color(c.type), c.colour) << c.type;
  }
  // The symbol depends on the title too: "info" gives "shield" under "Privacy mode" and "info"
  // under another title.
  EXPECT_EQ(msgbox_symbol("error", "x"), "warning");
  EXPECT_EQ(msgbox_symbol("info", "Privacy mode"), "shield");
  EXPECT_EQ(msgbox_symbol("input-password", "x"), "lock");
  EXPECT_EQ(msgbox_symbol("wait-remote-accept-nook", "x"), "hourglass");
  EXPECT_EQ(msgbox_symbol("info", "x"), "info");
}

// The type contains "error", yet the usual OK is gone and both callbacks are set, so this box can
// be cancelled where a plain error box cannot.
TEST(MsgBox, InsecureConnectionBoxReplacesEverythingElse) {
  DialogWindow w;
  msgBox(w.env, "s1", "error-insecure-connection", "T", "text", "", w.manager);
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"T(Continue)", "T(Disconnect)"}));
  EXPECT_TRUE(static_cast<bool>(w.top().onSubmit));
  EXPECT_TRUE(static_cast<bool>(w.top().onCancel));
  w.press("T(Disconnect)");
  EXPECT_TRUE(w.manager.tags().empty());
  EXPECT_EQ(w.closed_tabs.size(), 1u);
}

}  // namespace
}  // namespace velmora::ui::common
