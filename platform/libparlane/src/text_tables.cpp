#include "text_tables.hpp"

namespace parlane::detail {

std::map<std::string, std::string> read_text_table(const rvk::toml::Table& document, std::string_view name) {
  const rvk::toml::Value* value = document.find_last(name);
  const rvk::toml::Table* table = value != nullptr ? value->as_table() : nullptr;
  if (table == nullptr) return {};
  std::map<std::string, std::string> result;
  for (const auto& entry : table->entries) {
    const std::string* text = entry.value.as_string();
    if (text == nullptr) return {};
    result[entry.key] = *text;
  }
  return result;
}

void write_text_table(rvk::toml::Writer& writer, std::string_view name,
                      const std::map<std::string, std::string>& table) {
  writer.section(name);
  for (const auto& [key, value] : table) writer.string(key, value);
}

}  // namespace parlane::detail
