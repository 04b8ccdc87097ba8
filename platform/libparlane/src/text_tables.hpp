#pragma once
// The [name] tables of texts that the core's own option files hold (internal).

#include <map>
#include <string>
#include <string_view>

#include "service/config/toml.hpp"

namespace velmora::platform::parlane::detail {

// The table under `name`: every entry when all values are strings (a repeated key keeps its later value); empty
// when it is missing, not a table, or holds a value of another kind, as the store reads its own maps.
std::map<std::string, std::string> read_text_table(const service::config::toml::Table& document, std::string_view name);
void write_text_table(service::config::toml::Writer& writer, std::string_view name,
                      const std::map<std::string, std::string>& table);

}  // namespace velmora::platform::parlane::detail
