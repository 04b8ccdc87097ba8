// A terminal page of a terminal session against the stand-in core, whose terminal is a real interactive bash on a
// pseudo-terminal (TERM=xterm-256color): keys typed into the view run commands whose output, colours and cursor
// moves fill the emulator's screen, the view's size is the shell's (`stty size`), Ctrl-C interrupts, a paste that
// smuggles the bracketed-paste end marker runs nothing, and OSC 52 written by printf reaches the clipboard by the
// user's decision in the page's notice, and mouse reports are read by a curses program. Files the shell makes are
// checked on disk.
#include "velmora/ui/desktop/pages/terminal_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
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

#ifndef VELMORA_TERMINAL_PAGE_X11
// A page shown (as its tab is selected) gives the terminal the keyboard, away from where it was: typing needs no
// click first.
TEST_F(TerminalPageTest, TheShownTerminalTakesTheKeyboard) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* other = new QLineEdit(&host);
  layout->addWidget(other);
  page->hide();
  page->setParent(&host);
  layout->addWidget(page.get());
  host.resize(900, 460);
  host.show();
  host.activateWindow();
  other->setFocus();
  ASSERT_TRUE(testing_qt::spin_until([&] { return other->hasFocus(); }));
  page->show();
  EXPECT_TRUE(testing_qt::spin_until([&] { return page->view().hasFocus(); }));
  page->hide();
  page->setParent(nullptr);  // the fixture owns the page
}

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

// The shell's exit shows its line and tells the page's owner, once the event is handled.
TEST_F(TerminalPageTest, TheShellsExitShowsItsCodeAndEndsThePage) {
  int closed = 0;
  page->onClosed = [&] { ++closed; };
  type("exit 7\r");
  ASSERT_TRUE(wait_for([&] { return closed == 1; })) << screen();
  EXPECT_NE(screen().find("\nTerminal closed with exit code: 7\n"), std::string::npos) << screen();
  EXPECT_EQ(page->model().state().get(), models::TerminalState::closed);
}

// Output the core replays after a reconnection was answered when it was first shown: the emulator's answer to a
// status query in it goes nowhere; the same query in live output is answered with the cursor's place.
TEST_F(TerminalPageTest, AReplayedStatusQueryIsNotAnsweredAgain) {
  auto answers = [&] {
    std::vector<std::string> out;
    for (const json& call : backdoor->calls_of("session_send_terminal_input")) {
      const std::string data = call["args"]["data"];
      if (data.starts_with("\x1b[") && data.ends_with("R")) out.push_back(data);
    }
    return out;
  };
  auto data = [&](const std::string& bytes) {
    json bytesList = json::array();
    for (unsigned char c : bytes) bytesList.push_back(c);
    push({{"name", "terminal_response"}, {"type", "data"}, {"terminal_id", 1}, {"data", bytesList}});
  };
  push({{"name", "terminal_response"}, {"type", "opened"}, {"terminal_id", 1}, {"success", true},
        {"replay_terminal_output", true}});
  data("\x1b[2J\x1b[3;4Hreplayed\x1b[6n");
  settle();
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(row(2), "   replayed");
  data("\x1b[5;6Hlive\x1b[6n");
  ASSERT_TRUE(wait_for([&] { return !answers().empty(); }));
  EXPECT_EQ(answers(), std::vector<std::string>{"\x1b[5;10R"});
}

// The session's connection is lost and the user reconnects from the lost connection's box: the terminal is the
// same shell afterwards (a variable set before the drop is still set) and takes input again.
TEST_F(TerminalPageTest, TheShellSurvivesALostConnectionAndTheUsersReconnect) {
  type("KEPT=before''drop\r");
  // The shell has run the assignment once its next prompt is out; input still on its way when the connection
  // drops goes with the connection, as it would on a network.
  ASSERT_TRUE(wait_for([&] {
    return screen().find("KEPT=before''drop") != std::string::npos && cursorRowAfter(rowOf("KEPT=before''drop")).has_value();
  })) << screen();
  ASSERT_TRUE(backdoor->parlane_test_lose_connection(sid().c_str()));
  settle();
  ASSERT_EQ(tags().size(), 1u);
  EXPECT_NE(tags()[0].find("Connection Error"), std::string::npos) << tags()[0];
  std::function<void()> reconnect;
  for (const auto* button : models::testing::find_all<common::ButtonNode>(*top())) {
    if (button->label.rfind("Reconnect", 0) == 0) reconnect = button->on_pressed;
  }
  ASSERT_TRUE(reconnect) << "the lost connection offers Reconnect";
  const std::size_t opens = calls("session_open_terminal");
  reconnect();
  ASSERT_TRUE(wait_for([&] { return calls("session_open_terminal") > opens && tags().empty(); }))
      << "the session comes back and opens its terminal again";
  ASSERT_TRUE(wait_for([&] { return page->model().state().get() == models::TerminalState::open; }));
  interrupt();
  type("echo \"[$KEPT]\"\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("[beforedrop]") != std::string::npos; })) << screen();
}

// Mouse reports read by a curses program (Python's curses over ncurses) in the shell, in the form each terminal
// description asks for: SGR (xterm-256color, and button-event tracking by xterm-1002), the normal form
// (xterm-x11mouse), X10 presses only (xterm-x10mouse) and the UTF-8 form's mode (xterm-1005).
TEST_F(TerminalPageTest, MouseReportsAreReadByCursesAtTheCellsClicked) {
  struct Action {
    enum Kind { press, release, move, wheelUp, wheelDown } kind;
    int col, row;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  };
  struct Form {
    const char* term;
    std::vector<Action> actions;
    std::vector<std::string> events;
  };
  // Whether the form reports the action (the program is then waited for, one report at a time: ncurses reads two
  // reports that arrive together as one event).
  auto reported = [](const char* term, const Action& a) {
    if (std::string_view(term) != "xterm-x10mouse") return true;
    return a.kind == Action::press;
  };
  using A = Action;
  const std::vector<Form> forms = {
      {"xterm-256color",
       {{A::press, 10, 5}, {A::release, 10, 5}, {A::wheelUp, 3, 4}, {A::wheelDown, 3, 4},
        {A::press, 0, 0, Qt::ControlModifier}, {A::release, 0, 0, Qt::ControlModifier}},
       {"10 5 BUTTON1_PRESSED", "10 5 BUTTON1_RELEASED", "3 4 BUTTON4_PRESSED", "3 4 BUTTON5_PRESSED",
        "0 0 BUTTON1_PRESSED|BUTTON_CTRL", "0 0 BUTTON1_RELEASED|BUTTON_CTRL"}},
      {"xterm-x11mouse",
       {{A::press, 10, 5}, {A::release, 10, 5}, {A::wheelUp, 3, 4}},
       {"10 5 BUTTON1_PRESSED", "10 5 BUTTON1_RELEASED", "3 4 BUTTON4_PRESSED"}},
      // X10 reports presses only: ncurses, never told of a release, reads the second press as motion.
      {"xterm-x10mouse", {{A::press, 7, 2}, {A::release, 7, 2}, {A::wheelUp, 3, 4}, {A::press, 8, 3}},
       {"7 2 BUTTON1_PRESSED", "8 3 REPORT_MOUSE_POSITION"}},
      // ncurses 6.4 reads this form's coordinates as single bytes: checked below column 95, where both forms agree.
      {"xterm-1005", {{A::press, 60, 6}, {A::release, 60, 6}}, {"60 6 BUTTON1_PRESSED", "60 6 BUTTON1_RELEASED"}},
      {"xterm-1002",
       {{A::press, 2, 2}, {A::move, 6, 3}, {A::release, 6, 3}},
       {"2 2 BUTTON1_PRESSED", "6 3 REPORT_MOUSE_POSITION", "6 3 BUTTON1_RELEASED"}},
  };
  const std::string script = (testing::component_dir() / "tests/oracles/curses_mouse.py").string();
  QWidget* surface = page->view().viewport();
  auto at = [&](int col, int row) {
    const widgets::TerminalPadding p = widgets::terminalPadding(surface->height(), page->view().cellHeight());
    return QPoint(static_cast<int>(p.left) + col * page->view().cellWidth() + page->view().cellWidth() / 2,
                  static_cast<int>(std::floor(p.top)) + row * page->view().cellHeight() + page->view().cellHeight() / 2);
  };
  auto wheel = [&](QPoint point, int delta) {
    QWheelEvent event(QPointF(point), QPointF(surface->mapToGlobal(point)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(surface, &event);
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.term);
    const fs::path events = work.path() / ("events-" + std::to_string(++n));
    type("clear; LC_ALL=C.UTF-8 TERM=" + std::string(form.term) + " /usr/bin/python3 " + script + " " + events.string() + "\r");
    ASSERT_TRUE(wait_for([&] { return row(0) == "READY" && page->terminal().mouseMode() != te::MouseMode::none; }))
        << screen();
    std::size_t expected = 0;
    for (const Action& a : form.actions) {
      switch (a.kind) {
        case A::press: QTest::mousePress(surface, Qt::LeftButton, a.modifiers, at(a.col, a.row)); break;
        case A::release: QTest::mouseRelease(surface, Qt::LeftButton, a.modifiers, at(a.col, a.row)); break;
        case A::move: QTest::mouseMove(surface, at(a.col, a.row)); break;
        case A::wheelUp: wheel(at(a.col, a.row), 120); break;
        case A::wheelDown: wheel(at(a.col, a.row), -120); break;
      }
      settle();
      if (!reported(form.term, a)) continue;
      // The program has read the report once it shows the new count.
      const std::string count = "EVENTS " + std::to_string(++expected);
      EXPECT_TRUE(wait_for([&] { return row(1) == count; })) << screen();
    }
    type("q");
    ASSERT_TRUE(wait_for([&] {
      std::ifstream in(events);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      return all.ends_with("END\n");
    }));
    std::ifstream in(events);
    std::vector<std::string> read;
    for (std::string line; std::getline(in, line) && line != "END";) read.push_back(line);
    EXPECT_EQ(read, form.events);
    ASSERT_TRUE(wait_for([&] { return page->terminal().mouseMode() == te::MouseMode::none && !page->terminal().altScreenActive(); }));
  }
}

#else
// On a real X server (Xvfb): OSC 52 written by printf in the shell, allowed by the stored decision, is what
// xclip reads from the CLIPBOARD selection; a query leaves it unchanged.
TEST_F(TerminalPageTest, AClipboardWriteIsWhatXclipReads) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this check needs an X server (xvfb-run)";
  setOption("Y");
  type("printf '\\e]52;c;%s\\a' \"$(printf 'from the sh\\xc3\\xa9ll' | base64 -w0)\"; echo x1\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("\nx1\n") != std::string::npos; })) << screen();
  // xclip asks this process for the selection: the event loop answers while it waits.
  auto xclip = [&] {
    const fs::path out = work.path() / "xclip.out";
    testing::BackgroundProcess reader({"xclip", "-o", "-selection", "clipboard"}, {}, out.string());
    EXPECT_TRUE(testing_qt::spin_until([&] { return !reader.running(); }, std::chrono::seconds(60)));
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(xclip(), "from the sh\xc3\xa9ll");
  type("printf '\\e]52;c;?\\a'; echo x2\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("\nx2\n") != std::string::npos; })) << screen();
  EXPECT_EQ(xclip(), "from the sh\xc3\xa9ll");

  // 16 MiB of UTF-8 text, the most one request carries, is what xclip reads (the X server hands it over in parts);
  // one byte more is refused and the clipboard keeps what it had.
  std::string most;
  const std::string line = "h\xc3\xa9llo w\xc3\xb6rld 0123456789\n";
  while (most.size() < (std::size_t{16} << 20)) most += line;
  most.resize(std::size_t{16} << 20);
  if (static_cast<unsigned char>(most.back()) >= 0xC0) most.back() = 'x';  // no sequence cut in two
  std::ofstream(work.path() / "most.txt", std::ios::binary) << most;
  std::ofstream(work.path() / "over.txt", std::ios::binary) << most << 'x';
  auto send_file = [&](const char* name, const char* marker) {
    type(std::string("{ printf '\\e]52;c;'; base64 -w0 ") + (work.path() / name).string() + "; printf '\\a'; }; echo " +
         marker + "\r");
    // 22 MB of Base64 go through the shell's pty and the emulator first.
    bool seen = false;
    for (int i = 0; i < 12 && !seen; ++i) {
      seen = wait_for([&] { return screen().find(std::string("\n") + marker + "\n") != std::string::npos; });
    }
    return seen;
  };
  ASSERT_TRUE(send_file("most.txt", "x3")) << screen();
  const std::string read_back = xclip();
  EXPECT_EQ(read_back.size(), most.size());
  EXPECT_TRUE(read_back == most) << "xclip read other text than the 16 MiB written";
  type("printf '\\e]52;c;%s\\a' $(printf small | base64); echo x4\r");
  ASSERT_TRUE(wait_for([&] { return screen().find("\nx4\n") != std::string::npos; })) << screen();
  EXPECT_EQ(xclip(), "small");
  ASSERT_TRUE(send_file("over.txt", "x5")) << screen();
  EXPECT_EQ(xclip(), "small");
  EXPECT_TRUE(logged("[ParlaneTerminal] Rejected oversized OSC 52 payload"));
}
#endif

}  // namespace
}  // namespace velmora::ui::desktop::pages
