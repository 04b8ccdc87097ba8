/*
 * Reads the text of a desktop entry into groups of key and value pairs, and converts single values
 * from and to their escaped forms. The parser is strict: the first bad line ends it with an error
 * naming that line, and no partial result comes back. Values are stored raw, so a caller finds one
 * through group() and raw() and then decodes it with desktop_entry_string() or
 * desktop_entry_boolean(). For writing, quoting a command argument and escaping a value are two
 * separate steps.
 */
#include "velmora/host/app/desktop_entry.hpp"

#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::host {
namespace {

bool valid_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "Key" or "Key[locale]" with the characters the format allows.
bool valid_key(std::string_view key) {
  // Without a bracket find() gives npos, and substr(0, npos) is then the whole key.
  const std::size_t bracket = key.find('[');
  const std::string_view name = key.substr(0, bracket);
  if (name.empty()) return false;
  for (const char c : name) {
    if (!valid_key_character(c)) return false;
  }
  if (bracket == std::string_view::npos) return true;
  const std::string_view locale = key.substr(bracket);
  // The part still holds both brackets, so three characters is the least: "[d]" passes, "[]" does
  // not.
  if (locale.size() < 3 || locale.back() != ']') return false;
  for (const char c : locale.substr(1, locale.size() - 2)) {
    if (c == '[' || c == ']' || c == '=' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The blanks around a desktop entry's keys and values.
constexpr std::string_view kBlanks = " \t";

}  // namespace

// Null means the key is absent, which differs from a present key with an empty value. The key is
// compared whole, so "Name" does not find "Name[de]".
const std::string* DesktopEntryGroup::raw(std::string_view key) const {
  for (const auto& [entry_key, value] : entries) {
    if (entry_key == key) return &value;
  }
  return nullptr;
}

const DesktopEntryGroup* DesktopEntryFile::group(std::string_view name) const {
  for (const DesktopEntryGroup& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

Result<DesktopEntryFile, std::string> parse_desktop_entry(std::string_view text) {
  if (!is_valid_utf8(text)) return err(std::string("not UTF-8"));
  DesktopEntryFile file;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Each round cuts its line and newline off the text, so the loop ends; a last line without a
    // newline takes all the rest.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto failure = [&](std::string_view what) {
      return err(std::string(what) + " on line " + std::to_string(line_number));
    };
    // The blank test comes first because front() must not be called on an empty line. A "#" starts
    // a comment only in the first column: " #a=b" goes on as an entry and fails on its key "#a".
    if (velmora::trim_ascii(line, kBlanks).empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The bracket must end the line, so "[a] " with a trailing space is refused, as is the empty
      // "[]".
      if (line.back() != ']' || line.size() < 3) return failure("a bad group header");
      const std::string_view name = line.substr(1, line.size() - 2);
      for (const char c : name) {
        if (c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return failure("a bad group name");
        }
      }
      if (file.group(name) != nullptr) return failure("a repeated group");
      file.groups.push_back(DesktopEntryGroup{std::string(name), {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return failure("a line that is no entry");
    if (file.groups.empty()) return failure("an entry before the first group");
    const std::string_view key = velmora::trim_ascii(line.substr(0, equals), kBlanks);
    if (!valid_key(key)) return failure("a bad key");
    DesktopEntryGroup& group = file.groups.back();
    // Repeats are looked for in the current group only; the same key may stand in another group,
    // and "Name" beside "Name[de]" are two keys.
    if (group.raw(key) != nullptr) return failure("a repeated key");
    // Spaces after "=" are not part of the value; spaces at its end are.
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    group.entries.emplace_back(std::string(key), std::string(value));
  }
  return file;
}

// Turns "a\sb" into "a b". A backslash at the very end or before a letter outside the list gives
// none instead of being passed through.
std::optional<std::string> desktop_entry_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size()) return std::nullopt;
    switch (raw[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<bool> desktop_entry_boolean(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

// The inverse of desktop_entry_string(): " a b" becomes "\sa b", which decodes to the same text.
// Later spaces stay as they are, since the parser strips only those right after "=".
std::string desktop_entry_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A leading space would be dropped by a reader.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Quotes one argument for a command line: 50% $x becomes "50%% \$x", with the quotes. An empty
// argument becomes a pair of quotes, as it would otherwise vanish. "%" is doubled with or without
// quotes because it starts a field code. desktop_entry_string() refuses a sequence such as "\$",
// so the finished command line has to go through desktop_entry_escape() before it is stored as a
// value.
std::string desktop_entry_exec_argument(std::string_view argument) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out.push_back('"');
  for (const char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

}  // namespace velmora::host
