// A terminal page of a terminal session against the stand-in core, whose terminal is a real interactive bash on a
// pseudo-terminal (TERM=xterm-256color): keys typed into the view run commands whose output, colours and cursor
// moves fill the emulator's screen, the view's size is the shell's (`stty size`), Ctrl-C interrupts, a paste that
// smuggles the bracketed-paste end marker runs nothing, and OSC 52 written by printf reaches the clipboard by the
// user's decision in the page's notice. Files the shell makes are checked on disk.
#include "velmora/ui/desktop/pages/terminal_page.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::ui::desktop::pages {
namespace {

namespace fs = std::filesystem;
namespace te = terminal_emulator;
using nlohmann::json;

class TerminalPageTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("PS1", "$ ", 1);
    ::setenv("HISTFILE", "/dev/null", 1);
    ::setenv("INPUTRC", "/dev/null", 1);
    ::setenv("HOME", home.path().c_str(), 1);
    SessionFixture::SetUp();
    start("123456789", {.isTerminal = true});
    page = std::make_unique<TerminalPage>(context, *ffi, 1);
    page->resize(900, 420);
    page->show();
    testing_qt::spin_turns();
    push(models::testing::peer_info_event(json::array()));  // opens the session's terminals
    ASSERT_TRUE(wait_for([&] { return page->model().state().get() == models::TerminalState::open; }));
    // The shell is ready once it answers.
    type("echo rea''dy\r");
    ASSERT_TRUE(wait_for([&] { return screen().find("ready") != std::string::npos; })) << screen();
    // The prompt it shows next; its own environment decides it.
    ASSERT_TRUE(wait_for([&] { return cursorRowAfter(rowOf("ready")).has_value(); })) << screen();
    prompt = *cursorRowAfter(rowOf("ready"));
  }
  // Ctrl-C, then the fresh prompt: typing before it shows would be flushed with the interrupted input.
  void interrupt() {
    const std::size_t from = page->terminal().cursorY();
    QTest::keyClick(&page->view(), Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([&] { return cursorRowAfter(from) == prompt; })) << screen();
  }
  std::size_t rowOf(const std::string& text) const {
    for (std::size_t y = 0; y < page->terminal().rows(); ++y) {
      if (row(y).find(text) != std::string::npos) return y;
    }
    return 0;
  }
  // The text of the cursor's row once the cursor stands below `y` at the end of a non-empty row.
  std::optional<std::string> cursorRowAfter(std::size_t y) const {
    const te::Terminal& t = page->terminal();
    const std::string text = row(t.cursorY());
    if (t.cursorY() <= y || text.empty() || velmora::utf8_length(text) > t.cursorX()) return std::nullopt;
    return text;
  }
  void TearDown() override {
    page.reset();
    SessionFixture::TearDown();
  }
  // Gives the shell real time (at most 10 s) until `done` holds.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      settle();
      testing_qt::spin_turns(1);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Typed into the view key by key; "\r" is Return.
  void type(const std::string& text) {
    for (char c : text) {
      if (c == '\r') {
        QTest::keyClick(&page->view(), Qt::Key_Return);
      } else {
        QTest::keyClicks(&page->view(), QString(QChar::fromLatin1(c)));
      }
    }
    settle();
  }
  std::string row(std::size_t y) const {
    std::string out;
    const te::Terminal& t = page->terminal();
    for (char32_t ch : t.buffer().row(y).text(0, t.cols(), true)) velmora::append_utf8(out, ch);
    return out;
  }
  std::string screen() const {
    std::string out;
    for (std::size_t y = 0; y < page->terminal().rows(); ++y) out += row(y) + "\n";
    return out;
  }
  void setOption(const std::string& value) {
    auto stored = impl->mainSetLocalOption("allow-terminal-clipboard-write", value);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, stored));
  }
  std::string option() {
    return impl->mainGetLocalOption("allow-terminal-clipboard-write").value_or("?");
  }

  testing::TempDir home;
  testing::TempDir work;
  std::unique_ptr<TerminalPage> page;
  std::string prompt;
};

TEST_F(TerminalPageTest, TypedCommandsFillTheScreenAtTheViewsSize) {
  const te::Terminal& t = page->terminal();
  // The view's size in cells is the shell's.
  type("stty size\r");
  const std::string size = std::to_string(t.rows()) + " " + std::to_string(t.cols());
  ASSERT_TRUE(wait_for([&] { return screen().find("\n" + size + "\n") != std::string::npos; })) << size << "\n" << screen();
  EXPECT_GT(t.cols(), 80u);  // the view is wider than the terminal's starting size

  // Colours and a cursor move: the cell the shell wrote to, in the colour it chose.
  type("clear; printf '\\e[1;31mRED\\e[0m %s' $((6*7)); tput cup 5 9; printf X; read line\r");
  ASSERT_TRUE(wait_for([&] { return row(5) == "         X"; })) << screen();
  EXPECT_EQ(row(0), "RED 42");
  const te::Cell& red = t.buffer().row(0).cells[0];
  EXPECT_EQ(red.style.fg, te::Color::palette(1));
  EXPECT_TRUE(red.style.attrs & te::attr::kBold);
  EXPECT_EQ(t.cursorX(), 10u);
  EXPECT_EQ(t.cursorY(), 5u);

  // Ctrl-C ends the read; the prompt comes back.
  interrupt();
  type("echo after-$((1+1))\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("after-2") != std::string::npos; })) << screen();
}

TEST_F(TerminalPageTest, APasteCannotEndTheBracketedPasteAndRunWhatFollows) {
  // Readline turns bracketed paste on for its prompt.
  ASSERT_TRUE(page->terminal().bracketedPaste());
  const fs::path pwned = work.path() / "pwned";
  const std::string smuggled = "echo hi;\x1b[201~touch " + pwned.string() + "\r";
  QGuiApplication::clipboard()->setText(QString::fromStdString(smuggled));
  QTest::keyClick(&page->view(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  // Readline shows the pasted text (Ctrl-C before that would flush it from the terminal's input unread).
  ASSERT_TRUE(wait_for([&] { return screen().find("touch " + pwned.string()) != std::string::npos; })) << screen();
  // The pasted line is abandoned, then a marker command shows the shell has read everything before it.
  interrupt();
  type("echo pasted-$((2+3))\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("pasted-5") != std::string::npos; })) << screen();
  EXPECT_FALSE(fs::exists(pwned)) << "the text after the smuggled end marker ran as a command";
  // Without bracketed paste the same text is typed as it is: the terminal's mode decides, not the page.
  EXPECT_EQ(models::pasteInput("a\x1b[201~b", false), "a\x1b[201~b");
}

TEST_F(TerminalPageTest, ClipboardWritesOfTheShellFollowTheUsersDecision) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("before"));
  const std::string text = "h\xc3\xa9llo \xe4\xb8\xad";
  // The payload is encoded by coreutils' base64 in the shell.
  const std::string request = "printf '\\e]52;c;%s\\a' \"$(printf 'h\\xc3\\xa9llo \\xe4\\xb8\\xad' | base64 -w0)\"";
  setOption("");
  // Not decided yet: the notice asks, the clipboard is untouched.
  type(request + "\r");
  ASSERT_TRUE(wait_for([&] { return page->noticeBar()->isVisible(); })) << screen();
  EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
  EXPECT_EQ(page->noticeText()->text(), QStringLiteral("terminal-clipboard-write-tip"));
  EXPECT_EQ(page->noticeNegative()->text(), QStringLiteral("Decline"));
  EXPECT_EQ(page->noticePositive()->text(), QStringLiteral("Enable"));
  // Enable: the text is written and the decision stored.
  page->noticePositive()->click();
  ASSERT_TRUE(wait_for([&] { return !page->noticeBar()->isVisible(); }));
  EXPECT_EQ(clipboard->text().toStdString(), text);
  EXPECT_EQ(option(), "Y");

  // Allowed: a later write goes straight to the clipboard; a query and a malformed payload change nothing.
  type("printf '\\e]52;c;%s\\a' $(printf second | base64); echo w1\r");
  ASSERT_TRUE(wait_for([&] { return clipboard->text() == QStringLiteral("second"); })) << screen();
  type("printf '\\e]52;c;?\\a\\e]52;c;!!!!\\a'; echo w2\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("\nw2\n") != std::string::npos; })) << screen();
  EXPECT_EQ(clipboard->text(), QStringLiteral("second"));
  EXPECT_FALSE(page->noticeBar()->isVisible());

  // Declined: nothing is written and nothing asked.
  setOption("N");
  type(request + "; echo w3\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("\nw3\n") != std::string::npos; })) << screen();
  EXPECT_EQ(clipboard->text(), QStringLiteral("second"));
  EXPECT_FALSE(page->noticeBar()->isVisible());
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
