// formatID and the remote-ID input formatter.

#include "velmora/ui/common/id_format.hpp"

#include <algorithm>

namespace velmora::ui::common {

namespace {

bool is_integer(std::string_view text) {
  // As an integer parse reads it: an optional sign and at least one digit.
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string formatID(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  for (char c : text) {
    if (c != ' ') id.push_back(c);
  }
  std::string suffix;
  if (id.size() >= 2 && id.back() == 'r' && (id[id.size() - 2] == '\\' || id[id.size() - 2] == '/')) {
    suffix = id.substr(id.size() - 2);
    id.resize(id.size() - 2);
  }
  if (!is_integer(id)) return std::string(text);
  if (id.size() <= 3) return id + suffix;
  std::string grouped;
  const std::size_t first = id.size() % 3 == 0 ? 3 : id.size() % 3;
  grouped = id.substr(0, first);
  for (std::size_t i = first; i < id.size(); i += 3) grouped += " " + id.substr(i, 3);
  return grouped + suffix;
}

TextEditingValue IDTextInputFormatter::formatEditUpdate(const TextEditingValue& old_value,
                                                        const TextEditingValue& new_value) const {
  if (new_value.text.empty()) {
    TextEditingValue cleared = new_value;
    cleared.text.clear();
    return cleared;
  }
  if (new_value.text == old_value.text) return new_value;
  const std::string formatted = formatID(new_value.text);
  const std::size_t from_end = new_value.text.size() - std::min(new_value.selection_extent, new_value.text.size());
  TextEditingValue out;
  out.text = formatted;
  const std::size_t cursor = formatted.size() >= from_end ? formatted.size() - from_end : 0;
  out.selection_base = out.selection_extent = cursor;
  out.composing_start = new_value.composing_start;
  out.composing_end = new_value.composing_end;
  return out;
}

}  // namespace velmora::ui::common
