// Recorded output of bash and the programs it runs (colours, ls --color, CJK and combining marks, tput cursor
// moves and line edits, clear, scroll regions, long wrapped lines, less) gives the emulator the screen and cursor
// python3-pyte shows for the same bytes; what pyte lacks (the alternate screen) is checked against tmux.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/base/utf8.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/terminal_emulator/terminal.hpp"

namespace te = velmora::ui::terminal_emulator;
using velmora::testing::run_oracle;

namespace {

constexpr std::size_t kRows = 24;
constexpr std::size_t kCols = 80;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string colour(te::Color c) {
  switch (c.kind()) {
    case te::Color::kDefault: return "d";
    case te::Color::kPalette: return "p" + std::to_string(c.value());
    case te::Color::kRgb: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%06x", c.value());
      return hex;
    }
  }
  return "?";
}

// The screen in the oracle's terms. pyte shows the bright colours (90-97, 100-107) as the base colour in bold; the
// emulator's palette entries 8-15 are written that way here.
nlohmann::json screenJson(const te::Terminal& t) {
  nlohmann::json rows = nlohmann::json::array();
  const te::Buffer& b = t.buffer();
  for (std::size_t y = 0; y < b.rows(); ++y) {
    nlohmann::json row = nlohmann::json::array();
    const te::Line& line = b.row(y);
    for (std::size_t x = 0; x < line.cells.size(); ++x) {
      const te::Cell& c = line.cells[x];
      std::string data;
      if (c.width != 0) {
        velmora::append_utf8(data, c.ch);
        if (const std::u32string* marks = line.marksOf(x)) {
          for (char32_t m : *marks) velmora::append_utf8(data, m);
        }
      }
      bool bold = (c.style.attrs & te::attr::kBold) != 0;
      auto bright = [&](te::Color col) {
        if (col.kind() == te::Color::kPalette && col.value() >= 8 && col.value() < 16) {
          bold = true;
          return te::Color::palette(static_cast<uint8_t>(col.value() - 8));
        }
        return col;
      };
      const te::Color fg = bright(c.style.fg);
      const te::Color bg = bright(c.style.bg);
      row.push_back({{"data", data},
                     {"fg", colour(fg)},
                     {"bg", colour(bg)},
                     {"bold", bold},
                     {"italics", (c.style.attrs & te::attr::kItalic) != 0},
                     {"underscore", (c.style.attrs & te::attr::kUnderline) != 0},
                     {"reverse", (c.style.attrs & te::attr::kReverse) != 0},
                     {"strikethrough", (c.style.attrs & te::attr::kStrike) != 0}});
    }
    rows.push_back(std::move(row));
  }
  // pyte's cursor stands past the last column while a wrap is pending.
  const std::size_t x = t.pendingWrap() ? t.cols() : t.cursorX();
  return {{"rows", rows}, {"cursor", {x, t.cursorY(), t.cursorVisible()}}};
}

void expectPyteAgrees(const std::filesystem::path& stream, std::size_t piece) {
  const std::string bytes = readFile(stream);
  ASSERT_FALSE(bytes.empty()) << stream;
  te::Terminal t(te::Terminal::kDefaultMaxLines, kRows, kCols);
  for (std::size_t i = 0; i < bytes.size(); i += piece) t.write(std::string_view(bytes).substr(i, piece));
  auto compared = run_oracle("terminal_oracle.py", {"pyte", stream.string(), std::to_string(kCols), std::to_string(kRows)},
                             screenJson(t).dump());
  EXPECT_EQ(compared.exit_code, 0) << stream.filename() << " in pieces of " << piece << ":\n"
                                   << compared.out << compared.err;
}

class PyteOracle : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(PyteOracle, RecordedSessionGivesPytesScreen) {
  velmora::testing::TempDir dir;
  const std::string scenario = GetParam();
  auto recorded = run_oracle("terminal_oracle.py", {"record", scenario, dir.path().string()});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.out << recorded.err;
  // Whole, and cut into pieces that split sequences and characters.
  expectPyteAgrees(dir.path() / (scenario + ".out"), 1 << 20);
  expectPyteAgrees(dir.path() / (scenario + ".out"), 3);
}

INSTANTIATE_TEST_SUITE_P(Bash, PyteOracle,
                         ::testing::Values("colours", "cjk", "cursor", "clear", "scroll", "longlines"));

// What pyte lacks is checked against tmux (text and cursor): less on the alternate screen, while it shows its
// file and after it gave the main screen back; wide characters at the right margin (they start the next line);
// scrolling by SU and SD, also inside a region.
void expectTmuxAgrees(const std::filesystem::path& stream, bool altScreen) {
  auto shown = run_oracle("terminal_oracle.py", {"tmux", stream.string(), std::to_string(kCols), std::to_string(kRows)});
  ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  const nlohmann::json expected = nlohmann::json::parse(shown.out);
  te::Terminal t(te::Terminal::kDefaultMaxLines, kRows, kCols);
  t.write(readFile(stream));
  EXPECT_EQ(t.altScreenActive(), altScreen) << stream.filename();
  for (std::size_t y = 0; y < kRows; ++y) {
    std::string text;
    for (char32_t ch : t.buffer().row(y).text(0, kCols, true)) velmora::append_utf8(text, ch);
    EXPECT_EQ(text, expected["lines"][y].get<std::string>()) << stream.filename() << " row " << y;
  }
  EXPECT_EQ(t.cursorX(), expected["cursor"][0].get<std::size_t>()) << stream.filename();
  EXPECT_EQ(t.cursorY(), expected["cursor"][1].get<std::size_t>()) << stream.filename();
}

TEST(TmuxOracle, LessOnTheAlternateScreen) {
  velmora::testing::TempDir dir;
  auto recorded = run_oracle("terminal_oracle.py", {"record", "less", dir.path().string()});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.out << recorded.err;
  expectTmuxAgrees(dir.path() / "less.mid", true);
  expectTmuxAgrees(dir.path() / "less.out", false);
}

TEST(TmuxOracle, WideCharactersAtTheMarginAndScrolling) {
  velmora::testing::TempDir dir;
  auto recorded = run_oracle("terminal_oracle.py", {"record", "margins", dir.path().string()});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.out << recorded.err;
  expectTmuxAgrees(dir.path() / "margins.out", false);
}
