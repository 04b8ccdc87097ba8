// The terminal view offscreen over an emulator fed by the test: the padding that makes whole rows fill the height,
// the bytes keys send, mouse reports in the form and mode the remote program chose (and none when it chose none),
// local selection copied by the right button, wheel scrolling of the history.
#include "velmora/ui/desktop/widgets/terminal_view.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

namespace te = terminal_emulator;

TEST(TerminalPadding, WholeRowsFillTheHeight) {
  struct Case {
    double height;
    std::optional<double> cell;
    double top;
  } cases[] = {
      {500, 15.6, 0.4}, {480, 16, 0}, {490, 16, 5}, {500, std::nullopt, 2}, {500, 0, 2},
      {10, 16, 2},  // no whole row fits
      {0, 16, 2},   {-3, 16, 2},    {std::nan(""), 16, 2}, {500, INFINITY, 2},
  };
  for (const Case& c : cases) {
    const TerminalPadding p = terminalPadding(c.height, c.cell);
    EXPECT_NEAR(p.top, c.top, 1e-9) << c.height;
    EXPECT_NEAR(p.bottom, c.top, 1e-9) << c.height;
    EXPECT_EQ(p.left, 5);
    EXPECT_EQ(p.right, 5);
  }
}

TEST(TerminalKeys, BytesOfKeys) {
  const auto none = Qt::NoModifier;
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
    bool appCursor;
    std::string bytes;
  } cases[] = {
      {Qt::Key_A, none, "a", false, "a"},
      {Qt::Key_C, Qt::ControlModifier, "\x03", false, "\x03"},
      {Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, "", false, "\x1b\x03"},
      {Qt::Key_Space, Qt::ControlModifier, " ", false, std::string(1, '\0')},
      {Qt::Key_BracketLeft, Qt::ControlModifier, "", false, "\x1b"},
      {Qt::Key_X, Qt::AltModifier, "x", false, "\x1bx"},
      {Qt::Key_Return, none, "\r", false, "\r"},
      {Qt::Key_Backspace, none, "\b", false, "\x7f"},
      {Qt::Key_Tab, none, "\t", false, "\t"},
      {Qt::Key_Backtab, Qt::ShiftModifier, "", false, "\x1b[Z"},
      {Qt::Key_Up, none, "", false, "\x1b[A"},
      {Qt::Key_Up, none, "", true, "\x1bOA"},
      {Qt::Key_Left, Qt::ControlModifier, "", true, "\x1b[1;5D"},
      {Qt::Key_Home, none, "", false, "\x1b[H"},
      {Qt::Key_Delete, none, "", false, "\x1b[3~"},
      {Qt::Key_PageUp, Qt::ShiftModifier | Qt::ControlModifier, "", false, "\x1b[5;6~"},
      {Qt::Key_F1, none, "", false, "\x1bOP"},
      {Qt::Key_F5, none, "", false, "\x1b[15~"},
      {Qt::Key_F12, Qt::ShiftModifier, "", false, "\x1b[24;2~"},
      {Qt::Key_unknown, none, "\xc3\xa9", false, "\xc3\xa9"},
      {Qt::Key_Shift, Qt::ShiftModifier, "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalKeyInput(c.key, c.modifiers, QString::fromUtf8(c.text), c.appCursor), c.bytes) << c.key;
  }
}

class TerminalViewTest : public testing_qt::WithQtApp, public ::testing::Test {
 protected:
  void SetUp() override {
    view = std::make_unique<TerminalView>(terminal);
    view->onInput = [this](const std::string& bytes) { sent.push_back(bytes); };
    view->onPaste = [this](const QString& text) { pasted.push_back(text.toStdString()); };
    view->resize(640, 400);
    view->show();
    testing_qt::spin_turns();
  }
  // The middle of a cell of the screen, in the viewport's pixels.
  QPoint cell(int col, int row) const {
    const TerminalPadding p = terminalPadding(view->viewport()->height(), view->cellHeight());
    return QPoint(static_cast<int>(p.left) + col * view->cellWidth() + view->cellWidth() / 2,
                  static_cast<int>(std::floor(p.top)) + row * view->cellHeight() + view->cellHeight() / 2);
  }
  void wheel(QPoint at, int delta) {
    QWheelEvent event(QPointF(at), QPointF(view->viewport()->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view->viewport(), &event);
  }
  te::Terminal terminal;
  std::unique_ptr<TerminalView> view;
  std::vector<std::string> sent;
  std::vector<std::string> pasted;
};

TEST_F(TerminalViewTest, TheViewsSizeIsTheEmulatorsInCells) {
  const TerminalPadding p = terminalPadding(view->viewport()->height(), view->cellHeight());
  EXPECT_EQ(terminal.cols(), static_cast<std::size_t>((view->viewport()->width() - 10) / view->cellWidth()));
  EXPECT_EQ(terminal.rows(), static_cast<std::size_t>(std::floor(view->viewport()->height() / double(view->cellHeight()))));
  EXPECT_GE(p.top, 0);
  EXPECT_EQ(view->cellAt(cell(3, 2)), std::make_pair(3, 2));
}

// A drag reported in SGR (button-event tracking), its press, motion and release at the cells under the pointer.
TEST_F(TerminalViewTest, DragsAndWheelAreReportedInTheProgramsForm) {
  terminal.write("\x1b[?1002h\x1b[?1006h");
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(4, 2));
  QTest::mouseMove(view->viewport(), cell(6, 3));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(6, 3));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "\x1b[<0;5;3M");
  EXPECT_EQ(sent[1], "\x1b[<32;7;4M");
  EXPECT_EQ(sent[2], "\x1b[<0;7;4m");
  EXPECT_FALSE(view->hasSelection());
  sent.clear();
  wheel(cell(4, 2), 120);
  wheel(cell(4, 2), -120);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "\x1b[<64;5;3M");
  EXPECT_EQ(sent[1], "\x1b[<65;5;3M");
  // The normal form with Control held: the modifier bits in the press, button 3 in the release.
  sent.clear();
  terminal.write("\x1b[?1006l\x1b[?1000h");
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::ControlModifier, cell(0, 0));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::ControlModifier, cell(0, 0));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::string("\x1b[M") + char(32 + 16) + char(33) + char(33));
  EXPECT_EQ(sent[1], std::string("\x1b[M") + char(32 + 19) + char(33) + char(33));
  // Click-only tracking: presses only, no modifiers, no wheel.
  sent.clear();
  terminal.write("\x1b[?9h");
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier, cell(1, 1));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(1, 1));
  wheel(cell(1, 1), 120);
  EXPECT_TRUE(sent.empty()) << "Shift keeps the pointer local";
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::ControlModifier, cell(1, 1));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::ControlModifier, cell(1, 1));
  wheel(cell(1, 1), 120);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::string("\x1b[M") + char(32) + char(34) + char(34));
}

// Without mouse tracking the pointer selects; the right button copies the selection, or pastes without one.
TEST_F(TerminalViewTest, SelectionIsCopiedByTheRightButton) {
  terminal.write("hello world\r\nsecond line");
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(6, 0) - QPoint(view->cellWidth() / 2, 0));
  QTest::mouseMove(view->viewport(), cell(5, 1) + QPoint(view->cellWidth() / 2, 0));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(5, 1) + QPoint(view->cellWidth() / 2, 0));
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(view->hasSelection());
  EXPECT_EQ(view->selectedText(), "world\nsecond");
  QTest::mousePress(view->viewport(), Qt::RightButton, Qt::NoModifier, cell(0, 0));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("world\nsecond"));
  EXPECT_FALSE(view->hasSelection());
  QTest::mousePress(view->viewport(), Qt::RightButton, Qt::NoModifier, cell(0, 0));
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0], "world\nsecond");
}

// A selection dragged 30 pixels above the view scrolls up a row per tick until the top of the history, then the
// ticks stop; the selection reaches the oldest line.
TEST_F(TerminalViewTest, ASelectionDraggedPastTheTopScrollsTheHistory) {
  QScrollBar* bar = view->verticalScrollBar();
  for (int i = 0; i < 40; ++i) terminal.write("line " + std::to_string(i) + "\r\n");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(3, 2));
  QTest::mouseMove(view->viewport(), QPoint(cell(0, 0).x(), -30));
  EXPECT_TRUE(view->edgeScrolling());
  EXPECT_EQ(bar->value(), bar->maximum() - 1);  // one row at once
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->value() == 0 && !view->edgeScrolling(); },
                                     std::chrono::seconds(20)));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(cell(0, 0).x(), -30));
  EXPECT_TRUE(view->selectedText().starts_with("line 0\n")) << view->selectedText();
  // Back inside the view, nothing scrolls.
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(3, 2));
  QTest::mouseMove(view->viewport(), cell(3, 1));
  EXPECT_FALSE(view->edgeScrolling());
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell(3, 1));
}

// The wheel scrolls the history of the main screen; the alternate screen has none to scroll.
TEST_F(TerminalViewTest, WheelScrollsTheHistoryOfTheMainScreenOnly) {
  QScrollBar* bar = view->verticalScrollBar();
  // Output is shown at the next frame: the range follows the history then.
  for (int i = 0; i < 200; ++i) terminal.write("line " + std::to_string(i) + "\r\n");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->maximum() == static_cast<int>(terminal.buffer().historySize()); }));
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  wheel(cell(1, 1), 120);
  EXPECT_LT(bar->value(), bar->maximum());
  const int scrolled = bar->value();
  // Output while scrolled back leaves the view where it is.
  const int before = bar->maximum();
  terminal.write("more\r\n");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->maximum() == before + 1; }));
  EXPECT_EQ(bar->value(), scrolled);
  // Once the ring is full and turns, the lines in sight stay in sight.
  for (int i = 0; i < 20000; ++i) terminal.write("x" + std::to_string(i) + "\r\n");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return terminal.buffer().lineCount() == terminal.buffer().maxLines() &&
                                                  bar->maximum() == static_cast<int>(terminal.buffer().historySize()); }));
  bar->setValue(bar->maximum() - 100);
  const int back = bar->value();
  const std::u32string shown = terminal.buffer().line(view->topLine()).text(0, terminal.cols(), true);
  for (int i = 0; i < 50; ++i) terminal.write("y" + std::to_string(i) + "\r\n");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->value() == back - 50; }));
  EXPECT_EQ(terminal.buffer().line(view->topLine()).text(0, terminal.cols(), true), shown);
  // Typing brings the newest lines back.
  QTest::keyClick(view.get(), Qt::Key_A);
  EXPECT_EQ(bar->value(), bar->maximum());
  terminal.write("\x1b[?1049h");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->maximum() == 0; }));
  const int value = bar->value();
  wheel(cell(1, 1), 120);
  EXPECT_EQ(bar->value(), value);
  // Dragging the scroll position is refused too, while the full-screen program runs.
  bar->setValue(value - 5);
  EXPECT_EQ(bar->value(), value);
  EXPECT_EQ(view->topLine(), terminal.buffer().historySize());
  EXPECT_TRUE(sent.size() == 1 && sent[0] == "a");
  // Back on the main screen its history scrolls again.
  terminal.write("\x1b[?1049l");
  view->outputWritten();
  ASSERT_TRUE(testing_qt::spin_until([&] { return bar->maximum() > 0; }));
  wheel(cell(1, 1), 120);
  EXPECT_LT(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
