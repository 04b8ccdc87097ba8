// Remote terminal output of any form: read whole and in pieces, the screen stays consistent (cursor inside it,
// every row as wide as the screen, a wide character's second half after its first), and the reading does not
// depend on where the pieces were cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmora/ui/terminal_emulator/terminal.hpp"

namespace te = velmora::ui::terminal_emulator;

namespace {

void check(const te::Terminal& t) {
  if (t.cursorX() >= t.cols() || t.cursorY() >= t.rows()) std::abort();
  const te::Buffer& b = t.buffer();
  if (b.lineCount() < b.rows() || b.lineCount() > b.maxLines()) std::abort();
  for (std::size_t y = 0; y < b.rows(); ++y) {
    const te::Line& line = b.row(y);
    if (line.cells.size() != t.cols()) std::abort();
    for (std::size_t x = 0; x < line.cells.size(); ++x) {
      if (line.cells[x].width == 0 && (x == 0 || line.cells[x - 1].width != 2)) std::abort();
      if (line.cells[x].width == 2 && (x + 1 >= line.cells.size() || line.cells[x + 1].width != 0)) std::abort();
    }
    for (const auto& m : line.marks) {
      if (m.first >= t.cols()) std::abort();
    }
  }
}

std::string screen(const te::Terminal& t) {
  return t.text(t.buffer().historySize(), 0, t.buffer().lineCount() - 1, t.cols()) + "@" + std::to_string(t.cursorX()) +
         "," + std::to_string(t.cursorY());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  te::Terminal whole(50, 8, 12);
  std::string answers;
  whole.onOutput = [&](std::string_view s) { answers += s; };
  whole.write(bytes);
  check(whole);
  (void)whole.text(0, 0, whole.buffer().lineCount(), whole.cols());

  te::Terminal pieces(50, 8, 12);
  std::string pieceAnswers;
  pieces.onOutput = [&](std::string_view s) { pieceAnswers += s; };
  const std::size_t cut = size == 0 ? 0 : data[0] % size;
  pieces.write(bytes.substr(0, cut));
  pieces.write(bytes.substr(cut));
  if (screen(pieces) != screen(whole) || pieceAnswers != answers) std::abort();

  // A resize in the middle of the stream.
  te::Terminal resized(50, 8, 12);
  resized.write(bytes.substr(0, size / 2));
  resized.resize(size > 1 ? data[1] % 20 + 1 : 3, size > 2 ? data[2] % 30 + 1 : 5);
  check(resized);
  resized.write(bytes.substr(size / 2));
  check(resized);
  resized.resize(8, 12);
  check(resized);
  return 0;
}
