// The environment values the node's entry reads before its command line. VELMORA_PARENT_PID (the input up to its
// first NUL) is accepted exactly when it is an optional "+" and decimal digits of a value up to 2147483647 (no
// process id is negative), and then names that value; a text that is not UTF-8 counts as unset. The help language
// from LANGUAGE, LC_ALL, LC_MESSAGES and LANG (the input cut at NULs into these four) is never empty, is written
// as a language tag (no "_", ".", "@"), and finds every help text through its fallbacks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/node_entry.hpp"
#include "tarnwick/lib/help_texts.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

void check_parent_pid(const std::string& value) {
  auto parsed = tarnwick::core::parse_parent_pid(value.c_str());
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string_view significant = digits;
  while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
  const bool in_range =
      all_digits && (significant.size() < 10 || (significant.size() == 10 && significant <= "2147483647"));
  if (!velmora::is_valid_utf8(value)) {
    VELMORA_FUZZ_CHECK(parsed.has_value() && !parsed->given);
  } else if (in_range) {
    VELMORA_FUZZ_CHECK(parsed.has_value() && parsed->given && std::to_string(parsed->pid) == significant);
  } else {
    VELMORA_FUZZ_CHECK(!parsed.has_value());
  }
}

void check_help_locale(std::string_view text) {
  std::vector<std::optional<std::string_view>> values;
  std::size_t start = 0;
  while (values.size() < 4) {
    const std::size_t end = text.find('\0', start);
    values.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  values.resize(4);  // the variables past the input's pieces are unset
  const std::string tag = tarnwick::lib::help_locale_from(values[0], values[1], values[2], values[3]);
  VELMORA_FUZZ_CHECK(!tag.empty());
  VELMORA_FUZZ_CHECK(tag.find_first_of("_.@") == std::string::npos);
  VELMORA_FUZZ_CHECK(tarnwick::lib::lookup_help_text(tag, "core_cli.daemon").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  check_parent_pid(std::string(text.substr(0, text.find('\0'))));
  check_help_locale(text);
  return 0;
}
