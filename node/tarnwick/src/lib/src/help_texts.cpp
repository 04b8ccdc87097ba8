#include "tarnwick/lib/help_texts.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_map>

namespace tarnwick::lib {
namespace {

using TextMap = std::unordered_map<std::string_view, std::string_view>;
using Table = std::unordered_map<std::string_view, TextMap>;

struct Row {
  std::string_view key;
  std::string_view text;
};

constexpr Row kEnglish[] = {
#include "help_texts_en.inc"
};

constexpr Row kChinese[] = {
#include "help_texts_zh_cn.inc"
};

TextMap map_of(std::span<const Row> rows) {
  TextMap texts;
  texts.reserve(rows.size());
  for (const Row& row : rows) texts.emplace(row.key, row.text);
  return texts;
}

// Built on first use; a function-local static gives the one-time initialisation under concurrent first calls.
const Table& help_text_table() {
  static const Table table = [] {
    Table built;
    built.emplace("en", map_of(kEnglish));
    built.emplace("zh-CN", map_of(kChinese));
    return built;
  }();
  return table;
}

std::optional<std::string_view> find(std::string_view locale, std::string_view key) {
  const Table& table = help_text_table();
  auto in_locale = table.find(locale);
  if (in_locale == table.end()) return std::nullopt;
  auto text = in_locale->second.find(key);
  if (text == in_locale->second.end()) return std::nullopt;
  return text->second;
}

}  // namespace

std::optional<std::string_view> lookup_help_text(std::string_view locale, std::string_view key) {
  if (auto text = find(locale, key)) return text;
  while (true) {
    const std::size_t dash = locale.rfind('-');
    if (dash == std::string_view::npos) break;
    locale = locale.substr(0, dash);
    while (locale.size() >= 2 && locale.substr(locale.size() - 2) == "-x") locale.remove_suffix(2);
    if (auto text = find(locale, key)) return text;
  }
  return find("en", key);
}

std::vector<std::string_view> help_text_keys(std::string_view locale) {
  std::vector<std::string_view> keys;
  const Table& table = help_text_table();
  auto in_locale = table.find(locale);
  if (in_locale == table.end()) return keys;
  for (const auto& [key, text] : in_locale->second) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string help_text_or_key(std::string_view locale, std::string_view key) {
  return std::string(lookup_help_text(locale, key).value_or(key));
}

std::string help_locale_from(std::optional<std::string_view> language, std::optional<std::string_view> lc_all,
                             std::optional<std::string_view> lc_messages, std::optional<std::string_view> lang) {
  std::string_view chosen;
  if (language && !language->empty()) {
    chosen = language->substr(0, language->find(':'));
  }
  for (auto candidate : {lc_all, lc_messages, lang}) {
    if (!chosen.empty()) break;
    if (candidate && !candidate->empty()) chosen = *candidate;
  }
  // "ll_CC.codeset@modifier": only the language and the country name the locale.
  chosen = chosen.substr(0, chosen.find_first_of(".@"));
  if (chosen.empty() || chosen == "C" || chosen == "POSIX") return "en-US";
  std::string tag(chosen);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string help_locale_from_environment() {
  auto get = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return help_locale_from(get("LANGUAGE"), get("LC_ALL"), get("LC_MESSAGES"), get("LANG"));
}

}  // namespace tarnwick::lib
