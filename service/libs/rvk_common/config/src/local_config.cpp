// The local configuration: its TOML form, load, store and the local options.
#include "service/config/local_config.hpp"

#include "record_reader.hpp"
#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/settings.hpp"
#include "state.hpp"

namespace service::config {

namespace {

// <app>_local.toml with its log lines, and what the load found.
LoadedRecord<LocalConfig> load_file() {
  return load_config_file_as<LocalConfig>(
      Config::file_path("_local"),
      [](std::string_view text, SkippedValues* skipped) { return LocalConfig::from_toml(text, skipped); });
}

}  // namespace

namespace detail {

LazyCell<LocalConfig>& local_config_cell() {
  static LazyCell<LocalConfig> cell;
  return cell;
}

LazyCell<LocalConfig>& live_local_config() {
  auto& cell = local_config_cell();
  cell.ensure(
      [] {
        auto read = load_file();
        FirstLoad<LocalConfig> first{std::move(read.record), false, read.condition != FileCondition::Unread};
        first.kept = read.condition == FileCondition::NoRecord || read.skipped;
        return first;
      },
      LocalConfig::store);
  return cell;
}

}  // namespace detail

velmora::Result<LocalConfig, std::string> LocalConfig::from_toml(std::string_view text, SkippedValues* skipped) {
  auto parsed = toml::parse(text);
  if (!parsed) return velmora::err(std::move(parsed).error());
  const toml::Table& table = *parsed;
  if (auto duplicate = detail::find_duplicate_field(
          table, {"remote_id", "kb_layout_type", "size", "fav", "options", "ui_options"})) {
    return velmora::err(*duplicate);
  }
  const detail::FieldReader fields(table, skipped);
  LocalConfig record;
  record.remote_id = fields.field<std::string>("remote_id", detail::text_rule, detail::kWantsText);
  record.kb_layout_type = fields.field<std::string>("kb_layout_type", detail::text_rule, detail::kWantsText);
  record.size = fields.field<std::array<std::int32_t, 4>>(
      "size",
      [](const toml::Value& value) -> std::optional<std::array<std::int32_t, 4>> {
        auto array = value.as_array();
        if (!array || array->size() != 4) return std::nullopt;
        std::array<std::int32_t, 4> values{};
        for (std::size_t i = 0; i < 4; ++i) {
          auto v = detail::i32_rule((*array)[i]);
          if (!v) return std::nullopt;
          values[i] = *v;
        }
        return values;
      },
      "not four integers of 32 bits", std::array<std::int32_t, 4>{0, 0, 0, 0});
  record.fav = fields.list<std::string>("fav", detail::text_rule, detail::kWantsText);
  record.options = fields.map<std::string>("options", detail::text_rule, detail::kWantsText);
  record.ui_options = fields.map<std::string>("ui_options", detail::text_rule, detail::kWantsText);
  return record;
}

std::string LocalConfig::to_toml() const {
  toml::Writer writer;
  writer.string("remote_id", remote_id);
  writer.string("kb_layout_type", kb_layout_type);
  writer.integer_array("size", {size[0], size[1], size[2], size[3]});
  writer.string_array("fav", fav);
  writer.section("options");
  for (const auto& [key, value] : options) writer.string(key, value);
  writer.section("ui_options");
  for (const auto& [key, value] : ui_options) writer.string(key, value);
  return writer.text();
}

LocalConfig LocalConfig::load() { return std::move(load_file().record); }

bool LocalConfig::store(const LocalConfig& record) {
  return !store_config_file(Config::file_path("_local"), "_local",
                            [&]() -> velmora::Result<std::string, std::string> { return record.to_toml(); });
}

namespace {

using OptionMap = std::map<std::string, std::string>;

// The value of an entry of `options` or ui_options by the local lookup order.
std::string read_local_entry(OptionMap LocalConfig::*field, std::string_view key) {
  auto& cell = detail::live_local_config();
  std::shared_lock lock(cell.lock);
  return lookup_option(local_override_settings(), cell.value.*field, local_default_settings(), key).value_or("");
}

// Sets or removes an entry of `options` or ui_options and stores the file when the map changed. An override, a
// value equal to the default or the empty text removes the entry. With `lang_default`, the language "default"
// is stored as the empty text.
void write_local_entry(OptionMap LocalConfig::*field, std::string_view key, std::string_view value,
                       bool lang_default) {
  const bool storable = is_option_storable(local_override_settings(), key, local_default_settings(), value);
  auto& cell = detail::live_local_config();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "_local",
      [field, name = std::string(key), value = std::string(value), storable, lang_default](LocalConfig& live) {
        auto& options = live.*field;
        if (!storable || value.empty()) return options.erase(name) > 0;
        if (lang_default && name == "lang" && value == "default") {
          options["lang"] = "";
          return true;
        }
        auto it = options.find(name);
        if (it != options.end() && it->second == value) return false;
        options[name] = value;
        return true;
      },
      LocalConfig::store);
}

}  // namespace

std::string LocalConfig::get_option(std::string_view key) { return read_local_entry(&LocalConfig::options, key); }

void LocalConfig::set_option(std::string_view key, std::string_view value) {
  if (!storable_texts("_local", {key, value})) return;
  write_local_entry(&LocalConfig::options, key, value, true);
}

std::vector<std::string> LocalConfig::get_fav() {
  auto& cell = detail::live_local_config();
  std::shared_lock lock(cell.lock);
  return cell.value.fav;
}

void LocalConfig::set_fav(std::vector<std::string> fav) {
  auto& cell = detail::live_local_config();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "_local",
      [fav = std::move(fav)](LocalConfig& live) {
        if (live.fav == fav) return false;
        live.fav = fav;
        return true;
      },
      LocalConfig::store);
}

std::string LocalConfig::get_ui_option(std::string_view key) { return read_local_entry(&LocalConfig::ui_options, key); }

void LocalConfig::set_ui_option(std::string_view key, std::string_view value) {
  if (!storable_texts("_local", {key, value})) return;
  write_local_entry(&LocalConfig::ui_options, key, value, false);
}

}  // namespace service::config
