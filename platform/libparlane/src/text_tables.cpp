/*
 * Moves a flat table of texts between a TOML document and a std::map. Reading is all or nothing: a
 * single value that is not a string discards the entries collected before it.
 */
#include "text_tables.hpp"

namespace velmora::platform::parlane::detail {

std::map<std::string, std::string> read_text_table(const service::config::toml::Table& document,
                                                   std::string_view name) {
  const service::config::toml::Value* value = document.find_last(name);
  const service::config::toml::Table* table = value != nullptr ? value->as_table() : nullptr;
  if (table == nullptr) return {};
  std::map<std::string, std::string> result;
  for (const auto& entry : table->entries) {
    const std::string* text = entry.value.as_string();
    if (text == nullptr) return {};
    result[entry.key] = *text;
  }
  return result;
}

void write_text_table(service::config::toml::Writer& writer, std::string_view name,
                      const std::map<std::string, std::string>& table) {
  writer.section(name);
  // The map iterates in key order, so equal tables are written as the same sequence of entries.
  for (const auto& [key, value] : table) writer.string(key, value);
}

}  // namespace velmora::platform::parlane::detail
