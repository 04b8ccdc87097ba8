// Masking of secrets in configuration texts, over any text: every line keeps its number of characters (so that
// positions into the text stay valid), every changed character becomes '*' at a position that is_masked_position
// reports, the lines of the secrets that hold a text ascend within the text, and
// masking the quoted parts of a reason keeps its length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/config/secret_mask.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

std::vector<std::u32string> lines_of(std::string_view text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(velmora::decode_utf8(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const std::string masked = tarnwick::config::mask_secret_values(text);

  const std::string reason_masked = tarnwick::config::mask_quoted_parts(text);
  if (!velmora::is_valid_utf8(text)) return 0;
  VELMORA_FUZZ_CHECK(velmora::utf8_length(reason_masked) == velmora::utf8_length(text));

  const auto before = lines_of(text);
  const auto after = lines_of(masked);
  VELMORA_FUZZ_CHECK(before.size() == after.size());
  std::size_t previous = 0;
  for (std::size_t line : tarnwick::config::secret_lines_holding(text, "$")) {
    VELMORA_FUZZ_CHECK(line > previous && line <= before.size());
    previous = line;
  }
  // is_masked_position reads the texts again on each call: a few dozen changed characters are checked.
  std::size_t checked = 0;
  for (std::size_t line = 0; line < before.size(); ++line) {
    VELMORA_FUZZ_CHECK(before[line].size() == after[line].size());
    for (std::size_t column = 0; column < before[line].size(); ++column) {
      if (before[line][column] == after[line][column]) continue;
      VELMORA_FUZZ_CHECK(after[line][column] == U'*');
      if (++checked > 32) continue;
      VELMORA_FUZZ_CHECK(tarnwick::config::is_masked_position(text, masked, line + 1, column + 1));
    }
  }
  return 0;
}
