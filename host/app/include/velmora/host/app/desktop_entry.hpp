#pragma once
// Desktop entry files (the freedesktop.org key-value format of application launchers and autostart entries):
// read, with the groups and keys in file order, and written. The reader takes outside input (a file in the
// user's folder) and refuses what the format does not allow: text that is not UTF-8, a line that is neither a
// comment, a group header nor an entry, an entry before the first group, and a key that repeats in a group.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::host {

struct DesktopEntryGroup {
  std::string name;
  // Keys with their raw values (escapes still in place), in file order; a key may carry a "[locale]" suffix.
  std::vector<std::pair<std::string, std::string>> entries;

  const std::string* raw(std::string_view key) const;
};

struct DesktopEntryFile {
  std::vector<DesktopEntryGroup> groups;

  const DesktopEntryGroup* group(std::string_view name) const;
};

Result<DesktopEntryFile, std::string> parse_desktop_entry(std::string_view text);

// The value of a string key with the escapes "\s", "\n", "\t", "\r" and "\\" resolved; none for a lone or unknown
// escape.
std::optional<std::string> desktop_entry_string(std::string_view raw);
// A boolean key: exactly "true" or "false".
std::optional<bool> desktop_entry_boolean(std::string_view raw);

// `value` written as a string value (the escapes above for backslash and control characters).
std::string desktop_entry_escape(std::string_view value);
// One argument of an Exec key, quoted when it holds a character that the key reserves, with "%" doubled; the
// result is still to be escaped as a string value.
std::string desktop_entry_exec_argument(std::string_view argument);

}  // namespace velmora::host
