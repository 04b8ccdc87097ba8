#pragma once
// The stand-in's English texts of the translation keys that are not English themselves (a key such as
// "enable-2fa-title" must never reach the screen). Every other key is its own English text (internal).

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::parlane::detail {

// The English text of `key` with "{Parlane}" filled with `app_name`; for a key that is its own text, its "{Name}"
// placeholders filled with the name (and "{Parlane}" with `app_name`); none when the key is its own text as it is.
std::optional<std::string> english_text(std::string_view key, std::string_view app_name);

}  // namespace velmora::platform::parlane::detail
