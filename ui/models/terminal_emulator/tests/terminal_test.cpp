#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/base/utf8.hpp"
#include "velmora/ui/terminal_emulator/char_width.hpp"
#include "velmora/ui/terminal_emulator/mouse.hpp"
#include "velmora/ui/terminal_emulator/terminal.hpp"

namespace te = velmora::ui::terminal_emulator;

namespace {

std::string rowText(const te::Terminal& t, std::size_t y) {
  const te::Buffer& b = t.buffer();
  std::string out;
  for (char32_t ch : b.row(y).text(0, b.cols(), true)) velmora::append_utf8(out, ch);
  return out;
}

std::string lineText(const te::Terminal& t, std::size_t i) {
  const te::Buffer& b = t.buffer();
  std::string out;
  for (char32_t ch : b.line(i).text(0, b.cols(), true)) velmora::append_utf8(out, ch);
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes.
void feedInPieces(te::Terminal& t, const std::string& bytes, std::size_t piece) {
  for (std::size_t i = 0; i < bytes.size(); i += piece) t.write(std::string_view(bytes).substr(i, piece));
}

}  // namespace

// Every sequence reads the same whatever the pieces it arrives in: one byte at a time, three, or whole.
TEST(TerminalEmulator, SequencesSplitOverWritesReadAsOne) {
  const std::string stream =
      "\x1b[2J\x1b[3;5Hh\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87\x1b[1;31mred\x1b[0m\r\n"
      "\x1b]52;c;aGVsbG8=\x07\x1b]52;c;d29ybGQ=\x1b\\\xf0\x9f\x98\x80x";
  std::vector<std::string> reference;
  std::vector<std::pair<std::string, std::vector<std::string>>> referenceOsc;
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    te::Terminal t(100, 6, 20);
    std::vector<std::pair<std::string, std::vector<std::string>>> osc;
    t.onPrivateOsc = [&](std::string_view code, const std::vector<std::string>& args) { osc.emplace_back(code, args); };
    feedInPieces(t, stream, piece);
    std::vector<std::string> rows;
    for (std::size_t y = 0; y < t.rows(); ++y) rows.push_back(rowText(t, y));
    rows.push_back(std::to_string(t.cursorX()) + "," + std::to_string(t.cursorY()));
    if (piece == stream.size()) {
      reference = rows;
      referenceOsc = osc;
      EXPECT_EQ(rows[2], "    héllo 中文red");
      EXPECT_EQ(rows[3], "😀x");
      ASSERT_EQ(osc.size(), 2u);
      EXPECT_EQ(osc[0].first, "52");
      EXPECT_EQ(osc[0].second, (std::vector<std::string>{"c", "aGVsbG8="}));
      EXPECT_EQ(osc[1].second, (std::vector<std::string>{"c", "d29ybGQ="}));
    } else {
      EXPECT_EQ(rows, reference) << "pieces of " << piece;
      EXPECT_EQ(osc, referenceOsc) << "pieces of " << piece;
    }
  }
}

// Malformed UTF-8 shows one replacement character per broken sequence and never swallows the text after it.
TEST(TerminalEmulator, MalformedUtf8ReadsAsReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"a\xc3(b", "a\xef\xbf\xbd(b"},                   // cut short by ASCII
      {"a\xe4\xb8\x1b[mb", "a\xef\xbf\xbd" "b"},         // cut short by a sequence
      {"\xc0\xaf!", "\xef\xbf\xbd\xef\xbf\xbd!"},        // overlong lead, stray continuation
      {"\xed\xa0\x80z", "\xef\xbf\xbdz"},                // encoded surrogate
      {"\xf4\x90\x80\x80z", "\xef\xbf\xbdz"},  // past U+10FFFF
      {"\xc2\x9b" "1mq", "1mq"},                          // a C1 control in UTF-8 does nothing
  };
  for (const Case& c : cases) {
    te::Terminal t(100, 3, 20);
    t.write(c.bytes);
    EXPECT_EQ(rowText(t, 0), c.shown) << c.bytes;
  }
}

// Wrapping, wide characters at the margin, and the cursor's place after each.
TEST(TerminalEmulator, WrappingAndWideCharacters) {
  {
    te::Terminal t(100, 3, 5);
    t.write("abcde");
    EXPECT_EQ(t.cursorX(), 4u);
    EXPECT_TRUE(t.pendingWrap());
    t.write("f");
    EXPECT_EQ(rowText(t, 0), "abcde");
    EXPECT_EQ(rowText(t, 1), "f");
    EXPECT_TRUE(t.buffer().row(0).wrapped);
    EXPECT_EQ(t.text(0, 0, 1, 5), "abcdef");
  }
  {
    te::Terminal t(100, 3, 5);
    t.write("abcd\xe4\xb8\xad");  // a wide character does not fit in the last column
    EXPECT_EQ(rowText(t, 0), "abcd");
    EXPECT_EQ(rowText(t, 1), "中");
    EXPECT_EQ(t.cursorX(), 2u);
  }
  {
    te::Terminal t(100, 3, 5);
    t.write("\x1b[?7labcdefg");  // without wrapping the last column takes the last character
    EXPECT_EQ(rowText(t, 0), "abcdg");
    EXPECT_EQ(t.cursorY(), 0u);
  }
  {
    te::Terminal t(100, 3, 6);
    t.write("\xe4\xb8\xad\xe6\x96\x87\r x");  // overwriting half of a wide character blanks the other half
    EXPECT_EQ(rowText(t, 0), " x文");
  }
  {
    te::Terminal t(100, 3, 10);
    t.write("e\xcc\x81t\xcc\x81\xcc\x82");  // combining marks stay with their character
    EXPECT_EQ(rowText(t, 0), "e\xcc\x81t\xcc\x81\xcc\x82");
    EXPECT_EQ(t.cursorX(), 2u);
  }
}

// The history keeps the newest lines up to the ring's size; scroll regions and the alternate screen keep none.
TEST(TerminalEmulator, HistoryRingAndScreens) {
  te::Terminal t(10000, 24, 80);
  for (int i = 0; i < 20000; ++i) t.write(std::to_string(i) + "\r\n");
  const te::Buffer& b = t.buffer();
  EXPECT_EQ(b.lineCount(), 10000u);
  EXPECT_EQ(b.historySize(), 10000u - 24u);
  // The screen ends with the empty line the last newline opened; the oldest kept line is 10000 lines before it.
  EXPECT_EQ(rowText(t, 23), "");
  EXPECT_EQ(rowText(t, 22), "19999");
  EXPECT_EQ(lineText(t, 0), "10001");

  // A scroll region below the top moves its lines only.
  const std::size_t history = b.historySize();
  t.write("\x1b[2J\x1b[H" "top\x1b[5;10r\x1b[5;1Hr5\x1b[10;1Hr10\n\n");
  EXPECT_EQ(b.historySize(), history);
  EXPECT_EQ(rowText(t, 0), "top");
  EXPECT_EQ(rowText(t, 7), "r10");
  EXPECT_EQ(rowText(t, 4), "");  // r5 scrolled out of the region
  t.write("\x1b[r");

  // The alternate screen: its own lines, no history, the main screen back as it was after 1049 ends.
  t.write("\x1b[1;1Hmain\x1b[?1049h");
  EXPECT_TRUE(t.altScreenActive());
  EXPECT_EQ(rowText(t, 0), "");
  for (int i = 0; i < 50; ++i) t.write("alt\r\n");
  EXPECT_EQ(t.buffer().historySize(), 0u);
  t.write("\x1b[?1049l");
  EXPECT_FALSE(t.altScreenActive());
  EXPECT_EQ(rowText(t, 0), "main");
  EXPECT_EQ(t.cursorX(), 4u);
  EXPECT_EQ(t.cursorY(), 0u);

  // Erasing the saved lines leaves the screen.
  t.write("\x1b[3J");
  EXPECT_EQ(t.buffer().historySize(), 0u);
  EXPECT_EQ(rowText(t, 0), "main");
}

// Resizing keeps the cursor's line in sight and the history's lines in order.
TEST(TerminalEmulator, ResizeKeepsTheCursorLine) {
  te::Terminal t(100, 10, 20);
  for (int i = 0; i < 9; ++i) t.write("line" + std::to_string(i) + "\r\n");
  t.write("prompt$ ");
  t.resize(4, 10);
  EXPECT_EQ(t.cursorY(), 3u);
  EXPECT_EQ(rowText(t, 3), "prompt$");
  EXPECT_EQ(rowText(t, 2), "line8");
  t.resize(10, 30);
  EXPECT_EQ(rowText(t, 9), "prompt$");
  EXPECT_EQ(t.cursorY(), 9u);
  EXPECT_EQ(rowText(t, 0), "line0");
  // Sizes out of range are brought into it.
  t.resize(0, 100000);
  EXPECT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.cols(), te::Terminal::kMaxCols);
}

// Status queries have fixed answers; nothing a remote program sends comes back as its own text.
TEST(TerminalEmulator, AnswersOnlyFixedFormQueries) {
  struct Case {
    const char* query;
    const char* answer;
  } cases[] = {
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[3;7H\x1b[6n", "\x1b[3;7R"},
      {"\x1b[c", "\x1b[?1;2c"},
      {"\x1b[0c", "\x1b[?1;2c"},
      {"\x1b[>c", "\x1b[>0;10;0c"},
      {"\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},  // origin mode counts from the region's top
      {"\x1b]0;title\x07\x1b[21t\x1b[14t\x1b[18t", ""},   // no title or window reports
      {"\x1bP$qm\x1b\\\x1bP+q544e\x1b\\", ""},            // no setting reports
      {"\x1b]10;?\x07\x1b]4;1;?\x07", ""},                // no colour reports (the hook ignores them)
      {"\x1b[?2004$p\x1b[6$p", ""},                       // no mode reports
  };
  for (const Case& c : cases) {
    te::Terminal t(100, 24, 80);
    std::string sent;
    t.onOutput = [&](std::string_view s) { sent += s; };
    t.write(c.query);
    EXPECT_EQ(sent, c.answer) << c.query;
  }
}

// What a program sets for the input side and the mouse.
TEST(TerminalEmulator, ModesForInputAndMouse) {
  te::Terminal t(100, 24, 80);
  EXPECT_FALSE(t.bracketedPaste());
  t.write("\x1b[?2004h\x1b[?1h\x1b[?1002h\x1b[?1006h\x1b[?25l");
  EXPECT_TRUE(t.bracketedPaste());
  EXPECT_TRUE(t.applicationCursorKeys());
  EXPECT_EQ(t.mouseMode(), te::MouseMode::upDownScrollDrag);
  EXPECT_EQ(t.mouseReportMode(), te::MouseReportMode::sgr);
  EXPECT_FALSE(t.cursorVisible());
  t.write("\x1b[?1015l");  // turning off another form leaves SGR
  EXPECT_EQ(t.mouseReportMode(), te::MouseReportMode::sgr);
  t.write("\x1b[?1006l\x1b[?1002l\x1b[?2004l\x1b[?9h");
  EXPECT_EQ(t.mouseReportMode(), te::MouseReportMode::normal);
  EXPECT_EQ(t.mouseMode(), te::MouseMode::clickOnly);
  EXPECT_FALSE(t.bracketedPaste());
  t.write("\x1b[?1000h\x1b[?1005h");
  EXPECT_EQ(t.mouseMode(), te::MouseMode::upDownScroll);
  EXPECT_EQ(t.mouseReportMode(), te::MouseReportMode::utf8);
  t.write("\x1b" "c");
  EXPECT_EQ(t.mouseMode(), te::MouseMode::none);
}

TEST(TerminalEmulator, MouseReportForms) {
  using M = te::MouseReportMode;
  struct Case {
    M mode;
    int button, col, row;
    bool release;
    std::string expected;
  } cases[] = {
      {M::normal, 0, 0, 0, false, std::string("\x1b[M") + char(32) + char(33) + char(33)},
      {M::normal, 0, 0, 0, true, std::string("\x1b[M") + char(35) + char(33) + char(33)},
      {M::sgr, 20, 0, 0, false, "\x1b[<20;1;1M"},
      {M::sgr, 20, 0, 0, true, "\x1b[<20;1;1m"},
      {M::urxvt, 32, 9, 4, false, "\x1b[64;10;5M"},
      {M::urxvt, 4, 0, 0, true, "\x1b[39;1;1M"},  // Shift kept, button 3
      {M::normal, 0, 230, 0, false, std::string("\x1b[M") + char(32) + char(0) + char(33)},
      {M::utf8, 0, 230, 0, false, std::string("\x1b[M") + char(32) + "\xc4\x87" + char(33)},  // U+0107 = 263
      {M::sgr, 64, 4, 2, false, "\x1b[<64;5;3M"},
      {M::normal, 65, 222, 222, false, std::string("\x1b[M") + char(97) + char(255) + char(255)},
      {M::normal, 65, 223, 0, false, std::string("\x1b[M") + char(97) + char(0) + char(33)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(te::encodeTerminalMouseReport(c.mode, c.button, c.col, c.row, c.release), c.expected)
        << int(c.mode) << " " << c.button << " " << c.col << "," << c.row;
  }
}

// Bounds on what a remote stream can make the terminal keep or do.
TEST(TerminalEmulator, BoundedAgainstHostileStreams) {
  te::Terminal t(100, 24, 80);
  std::size_t oscs = 0;
  std::size_t longest = 0;
  t.onPrivateOsc = [&](std::string_view, const std::vector<std::string>& args) {
    ++oscs;
    longest = std::max(longest, args.size());
  };
  // An OSC string past the bound is dropped whole, and the stream goes on after it.
  std::string huge = "\x1b]52;c;" + std::string(te::Parser::kMaxOscBytes, 'A') + "\x07ok";
  t.write(huge);
  EXPECT_EQ(oscs, 0u);
  EXPECT_EQ(rowText(t, 0), "ok");
  // Many separators make a bounded argument list.
  t.write("\x1b]7;" + std::string(100000, ';') + "\x07");
  EXPECT_EQ(oscs, 1u);
  EXPECT_LE(longest, 16u);
  // Huge parameters and counts are clamped; a repeat cannot run for ever.
  t.write("\r\x1b[99999999999999999999C\x1b[4294967296;4294967296H\x1b[65535b");
  EXPECT_EQ(t.cursorX(), 79u);
  EXPECT_EQ(t.cursorY(), 23u);
  EXPECT_EQ(rowText(t, 22), std::string(80, 'k'));  // the repeat filled the screen and stopped
  t.write("\x1b[2J");
  // Too many parameters: the sequence is ignored.
  std::string many = "\x1b[";
  for (int i = 0; i < 100; ++i) many += "1;";
  t.write("\x1b[H" + many + "31mX");
  EXPECT_EQ(t.currentStyle().fg, te::Color{});
  // A DCS string is skipped, however long, and the stream goes on.
  t.write("\x1bP" + std::string(1 << 20, 'q') + "\x1b\\" "\x1b[2;1Hdone");
  EXPECT_EQ(rowText(t, 1), "done");
  // CAN ends a sequence.
  t.write("\x1b[3;1H\x1b[31\x18Z");
  EXPECT_EQ(rowText(t, 2), "Z");
  EXPECT_EQ(t.currentStyle().fg, te::Color{});
}

TEST(TerminalEmulator, GraphicRendition) {
  struct Case {
    const char* sgr;
    te::Style style;
  } cases[] = {
      {"\x1b[1;4;31;42m", {te::Color::palette(1), te::Color::palette(2), te::attr::kBold | te::attr::kUnderline}},
      {"\x1b[38;5;196;48;2;1;2;3m", {te::Color::palette(196), te::Color::rgb(1, 2, 3), 0}},
      {"\x1b[38:2::10:20:30m", {te::Color::rgb(10, 20, 30), {}, 0}},
      {"\x1b[38:2:10:20:30m", {te::Color::rgb(10, 20, 30), {}, 0}},
      {"\x1b[38:5:9;4:0m", {te::Color::palette(9), {}, 0}},
      {"\x1b[4:3m", {{}, {}, te::attr::kUnderline}},
      {"\x1b[93;104m", {te::Color::palette(11), te::Color::palette(12), 0}},
      {"\x1b[1;7m\x1b[22;27m", {{}, {}, 0}},
      {"\x1b[31m\x1b[m", {{}, {}, 0}},
      {"\x1b[38;5m\x1b[3m", {{}, {}, te::attr::kItalic}},  // a colour missing its values
  };
  for (const Case& c : cases) {
    te::Terminal t(100, 3, 10);
    t.write(c.sgr);
    EXPECT_EQ(t.currentStyle(), c.style) << c.sgr + 1;
  }
}

// The widths come from the C library's tables.
TEST(TerminalEmulator, CharacterWidths) {
  struct Case {
    char32_t ch;
    int width;
  } cases[] = {{U'a', 1}, {U'\u00e9', 1}, {U'\u0301', 0}, {U'\u4e2d', 2}, {U'\uac00', 2},
               {U'\U0001F600', 2}, {U'\u200b', 0}, {U'\x07', -1}, {U'\uff21', 2}};
  for (const Case& c : cases) EXPECT_EQ(te::charWidth(c.ch), c.width) << static_cast<uint32_t>(c.ch);
}
