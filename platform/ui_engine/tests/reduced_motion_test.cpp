// The desktop settings list as the engine reads it: both byte orders, the animation setting among others, and
// malformed lists (a property any client on the display can write) answered with none.

#include "velmora/platform/ui_engine/reduced_motion.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform::ui_engine {
namespace {

std::string card(std::uint32_t value, int width, bool big) {
  std::string out;
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (big ? width - 1 - i : i);
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  return out;
}
std::string padded(const std::string& text) { return text + std::string((4 - text.size() % 4) % 4, '\0'); }

std::string setting(int type, const std::string& name, const std::string& value, bool big) {
  return card(static_cast<std::uint32_t>(type), 1, big) + std::string(1, '\0') + card(name.size(), 2, big) +
         padded(name) + card(3, 4, big) + value;
}
std::string integer(int type_name_value, bool big) { return card(static_cast<std::uint32_t>(type_name_value), 4, big); }
std::string text(const std::string& value, bool big) { return card(value.size(), 4, big) + padded(value); }
std::string list(const std::vector<std::string>& settings, bool big, std::uint32_t count) {
  std::string out = card(big ? 1 : 0, 1, big) + std::string(3, '\0') + card(42, 4, big) + card(count, 4, big);
  for (const std::string& s : settings) out += s;
  return out;
}
std::string list(const std::vector<std::string>& settings, bool big) {
  return list(settings, big, static_cast<std::uint32_t>(settings.size()));
}

TEST(ReducedMotion, TheAnimationSettingIsFoundInEitherByteOrderAmongOthers) {
  for (bool big : {false, true}) {
    const std::string theme = setting(1, "Net/ThemeName", text("Adwaita", big), big);
    const std::string colour = setting(2, "Gtk/Colour", std::string(8, '\x7f'), big);
    const std::string off = setting(0, "Gtk/EnableAnimations", integer(0, big), big);
    const std::string on = setting(0, "Gtk/EnableAnimations", integer(1, big), big);
    EXPECT_EQ(xsettings_enable_animations(list({theme, colour, off}, big)), false) << big;
    EXPECT_EQ(xsettings_enable_animations(list({on, theme}, big)), true) << big;
    EXPECT_EQ(xsettings_enable_animations(list({theme, colour}, big)), std::nullopt) << "absent " << big;
    EXPECT_EQ(xsettings_enable_animations(list({}, big)), std::nullopt);
    EXPECT_EQ(xsettings_enable_animations(list({setting(1, "Gtk/EnableAnimations", text("0", big), big)}, big)),
              std::nullopt)
        << "a text is no answer";
  }
}

TEST(ReducedMotion, MalformedListsAnswerNone) {
  const std::string off = setting(0, "Gtk/EnableAnimations", integer(0, false), false);
  const std::string whole = list({off}, false);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown byte order", std::string(1, '\x02') + whole.substr(1)},
      {"cut in the header", whole.substr(0, 10)},
      {"cut in the value", whole.substr(0, whole.size() - 1)},
      {"more settings than bytes", list({off}, false, 2)},
      {"a count near the 32-bit limit", list({off}, false, 0xffffffffu)},
      {"unknown type", list({setting(3, "Gtk/EnableAnimations", integer(0, false), false)}, false)},
      {"a name longer than the bytes", list({card(0, 1, false) + std::string(1, '\0') + card(0xffff, 2, false)}, false)},
      {"a text longer than the bytes",
       list({setting(1, "Net/ThemeName", card(0xfffffff0u, 4, false), false), off}, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(xsettings_enable_animations(c.bytes), std::nullopt) << c.what;
}

}  // namespace
}  // namespace velmora::platform::ui_engine
