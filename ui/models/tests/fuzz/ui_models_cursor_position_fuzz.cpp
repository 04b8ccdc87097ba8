// Any text as a "cursor_position" event, and as the two coordinate texts themselves (cut at the first NUL): a
// position reads only when both texts are whole finite numbers, and each number read, written back in its shortest
// form, reads again as the same number.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/cursor_position.hpp"
#include "velmora/ui/models/event_fields.hpp"

namespace {

using velmora::ui::models::cursor_coordinate;
using velmora::ui::models::read_cursor_position;

void check_coordinate(std::string_view text, const std::optional<double>& read) {
  if (text.empty() || text.find('\0') != std::string_view::npos) VELMORA_FUZZ_CHECK(!read);
  if (!read) return;
  VELMORA_FUZZ_CHECK(std::isfinite(*read));
  char shortest[64];
  const auto written = std::to_chars(shortest, shortest + sizeof shortest, *read);
  VELMORA_FUZZ_CHECK(written.ec == std::errc());
  const auto again = cursor_coordinate(std::string_view(shortest, static_cast<std::size_t>(written.ptr - shortest)));
  VELMORA_FUZZ_CHECK(again && *again == *read);
  // A plain decimal number reads as itself.
  double whole = 0;
  const auto plain = std::from_chars(text.data(), text.data() + text.size(), whole, std::chars_format::fixed);
  if (plain.ec == std::errc() && plain.ptr == text.data() + text.size()) VELMORA_FUZZ_CHECK(whole == *read);
}

void check_position(std::string_view x, std::string_view y) {
  const auto read_x = cursor_coordinate(x);
  const auto read_y = cursor_coordinate(y);
  check_coordinate(x, read_x);
  check_coordinate(y, read_y);
  const auto position = read_cursor_position(x, y);
  VELMORA_FUZZ_CHECK(position.has_value() == (read_x && read_y));
  if (position) VELMORA_FUZZ_CHECK(position->x == *read_x && position->y == *read_y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  velmora::ui::models::EventFields event;
  if (event.read(text)) check_position(event.text("x"), event.text("y"));
  const std::size_t cut = text.find('\0');
  if (cut != std::string_view::npos) check_position(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
