// Text typed or pasted into the remote-ID field and the change-ID field: the first byte places the cursor, the rest
// is the text. The ID grouping keeps the digits and their order, groups a grouped ID to itself and puts the cursor
// inside the text; the change-ID rules accept exactly an ASCII letter followed by 5 to 15 letters, digits, "_" or
// "-", whatever bytes are given.

#include <algorithm>
#include <cstdint>
#include <string>

#include "velmora/ui/common/id_format.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

std::string without_spaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_word(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::ui::common;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string formatted = formatID(text);
  VELMORA_FUZZ_CHECK(formatID(formatted) == formatted || formatted == text);
  if (formatted != text) VELMORA_FUZZ_CHECK(without_spaces(formatted) == without_spaces(text));

  TextEditingValue typed;
  typed.text = text;
  typed.selection_base = typed.selection_extent = text.empty() ? 0 : data[0] % (text.size() + 1);
  const TextEditingValue shown = IDTextInputFormatter().formatEditUpdate(TextEditingValue{}, typed);
  VELMORA_FUZZ_CHECK(shown.selection_base == shown.selection_extent && shown.selection_extent <= shown.text.size());
  VELMORA_FUZZ_CHECK(shown.text == (text.empty() ? std::string() : formatted));

  const RegexValidationRule letter("starts with a letter", "^[a-zA-Z]");
  const LengthRangeValidationRule length("length %min% to %max%", 6, 16);
  const RegexValidationRule allowed("allowed characters", "^[\\w-]*$");
  const bool accepted = letter.validate(text) && length.validate(text) && allowed.validate(text);
  const bool expected = text.size() >= 6 && text.size() <= 16 && ascii_alpha(text[0]) &&
                        std::all_of(text.begin(), text.end(), ascii_word);
  VELMORA_FUZZ_CHECK(accepted == expected);
  return 0;
}
