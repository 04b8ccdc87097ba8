/*
 * Loads and stores the "_default" option record as a TOML file with one table, "options". load and
 * store leave the file handling to the config service and supply only the conversion, from_toml
 * and to_toml, which must agree on the table name.
 */
#include "parlane_core/user_default_config.hpp"

#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "text_tables.hpp"

namespace velmora::platform::parlane {

std::filesystem::path UserDefaultConfig::path() { return service::config::Config::file_path("_default"); }

UserDefaultConfig UserDefaultConfig::load() {
  const auto file = path();
  // With no path to read, the caller gets an empty record.
  if (file.empty()) return {};
  return service::config::load_config_record<UserDefaultConfig>(
      file, [](std::string_view text) { return UserDefaultConfig::from_toml(text); });
}

void UserDefaultConfig::store(const UserDefaultConfig& record) {
  service::config::store_config_file(path(), "_default",
                                     [&]() -> velmora::Result<std::string, std::string> { return record.to_toml(); });
}

velmora::Result<UserDefaultConfig, std::string> UserDefaultConfig::from_toml(std::string_view text) {
  auto parsed = service::config::toml::parse(text);
  if (!parsed) return velmora::err(std::move(parsed).error());
  UserDefaultConfig record;
  // Only a syntax error fails the parse; a missing or unusable table yields empty options.
  record.options = detail::read_text_table(*parsed, "options");
  return record;
}

std::string UserDefaultConfig::to_toml() const {
  service::config::toml::Writer writer;
  detail::write_text_table(writer, "options", options);
  return writer.text();
}

}  // namespace velmora::platform::parlane
