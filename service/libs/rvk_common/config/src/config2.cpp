// The second record: its TOML form, load, store, first-use load and whole-record operations.
#include "service/config/config2.hpp"

#include <algorithm>

#include "record_changes.hpp"
#include "record_reader.hpp"
#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/protection.hpp"
#include "service/config/records_listener.hpp"
#include "state.hpp"
#include "velmora/base/decode_messages.hpp"

namespace service::config {

namespace {

// The socks value: a table, or an array read by position; every other kind rejects the record.
velmora::Result<std::optional<Socks5Server>, std::string> read_socks(const toml::Entry* entry,
                                                                     SkippedValues* skipped) {
  if (!entry) return std::optional<Socks5Server>{};
  const toml::Value* value = &entry->value;
  Socks5Server socks;
  if (const toml::Table* inner = value->as_table()) {
    if (auto duplicate = detail::find_duplicate_field(*inner, {"proxy", "username", "password"})) {
      return velmora::err(*duplicate);
    }
    const detail::FieldReader fields(*inner, skipped, "socks");
    socks.proxy = fields.field<std::string>("proxy", detail::text_rule, detail::kWantsText);
    socks.username = fields.field<std::string>("username", detail::text_rule, detail::kWantsText);
    socks.password = fields.field<std::string>("password", detail::text_rule, detail::kWantsText);
    return std::optional<Socks5Server>(socks);
  }
  if (const toml::Array* array = value->as_array()) {
    if (array->size() > 3) return velmora::err(std::string("invalid length, expected a struct Socks5Server with 3 elements"));
    std::string* fields[] = {&socks.proxy, &socks.username, &socks.password};
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto text = detail::text_rule((*array)[i]);
      if (!text && skipped) {
        skipped->push_back(
            SkippedValue{entry->line, "socks[" + std::to_string(i) + "]", std::string(detail::kWantsText)});
      }
      *fields[i] = text.value_or("");
    }
    return std::optional<Socks5Server>(socks);
  }
  return velmora::err(std::string("invalid type for `socks`, expected struct Socks5Server"));
}

// <app>2.toml with its log lines, and what the load found.
LoadedRecord<Config2> load_file() {
  return load_config_file_as<Config2>(
      Config::file_path("2"),
      [](std::string_view text, SkippedValues* skipped) { return Config2::from_toml(text, skipped); },
      {"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "options"});
}

detail::FirstLoad<Config2> first_use_load() {
  auto read = load_file();
  if (read.condition == FileCondition::Unread) return {Config2{}, false, false};
  Config2 record = std::move(read.record);
  // A file that held no record, or values the record could not take, keeps its text until the record changes; one
  // that lacks keys every store writes is not handed out as the device's until a store has written it whole.
  const bool kept = read.condition == FileCondition::NoRecord || read.skipped;
  const bool partial = kept || !read.missing.empty();
  bool rewrite = false;
  if (record.socks) {
    auto password = unprotect_text(record.socks->password);
    record.socks->password = password.text;
    rewrite |= password.should_rewrite;
  }
  auto pin = unprotect_text(record.unlock_pin);
  record.unlock_pin = pin.text;
  rewrite |= pin.should_rewrite;
  const bool store_now = rewrite && !kept;
  const bool written = !store_now || Config2::store(record);
  detail::FirstLoad<Config2> first{std::move(record), !written};
  first.kept = partial && !(store_now && written);
  return first;
}

}  // namespace

namespace detail {

LazyCell<Config2>& config2_cell() {
  static LazyCell<Config2> cell;
  return cell;
}

LazyCell<Config2>& live_config2() {
  auto& cell = config2_cell();
  if (cell.ensure(first_use_load, Config2::store)) {
    // The file read at last: the trusted devices cached meanwhile were read from the default record.
    auto& cache = trusted_devices_cache();
    std::unique_lock lock(cache.mutex);
    cache.loaded = false;
    cache.devices.clear();
  }
  return cell;
}

}  // namespace detail

velmora::Result<Config2, std::string> Config2::from_toml(std::string_view text, SkippedValues* skipped) {
  auto parsed = toml::parse(text);
  if (!parsed) return velmora::err(std::move(parsed).error());
  const toml::Table& table = *parsed;
  // The keys count in document order: a socks value that rejects the record where it first stands is the reason
  // when it comes before the first field given twice.
  const auto repeated = detail::first_repeated_field(
      table, {"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks", "options"});
  const auto first_socks = std::find_if(table.entries.begin(), table.entries.end(),
                                        [](const toml::Entry& entry) { return entry.key == "socks"; });
  const bool has_socks = first_socks != table.entries.end();
  // The proxy's values passed over are noted only once the record is known to be read.
  SkippedValues socks_skipped;
  auto socks = read_socks(has_socks ? &*first_socks : nullptr, &socks_skipped);
  if (!socks && (!repeated || static_cast<std::size_t>(first_socks - table.entries.begin()) < repeated->position)) {
    return velmora::err(std::move(socks).error());
  }
  if (repeated) return velmora::err(velmora::duplicate_field(repeated->name));
  SkippedValues read_skipped;
  const detail::FieldReader fields(table, &read_skipped);
  Config2 record;
  record.socks = std::move(socks).value();  // the only socks value, since no field is given twice
  record.rendezvous_server = fields.field<std::string>("rendezvous_server", detail::text_rule, detail::kWantsText);
  record.nat_type = fields.field<std::int32_t>("nat_type", detail::i32_rule, detail::kWantsI32);
  record.serial = fields.field<std::int32_t>("serial", detail::i32_rule, detail::kWantsI32);
  record.unlock_pin = fields.field<std::string>("unlock_pin", detail::text_rule, detail::kWantsText);
  record.trusted_devices = fields.field<std::string>("trusted_devices", detail::text_rule, detail::kWantsText);
  record.options = fields.map<std::string>("options", detail::text_rule, detail::kWantsText);
  if (skipped) {
    skipped->insert(skipped->end(), socks_skipped.begin(), socks_skipped.end());
    skipped->insert(skipped->end(), read_skipped.begin(), read_skipped.end());
  }
  return record;
}

std::string Config2::to_toml() const {
  toml::Writer writer;
  writer.string("rendezvous_server", rendezvous_server);
  writer.integer("nat_type", nat_type);
  writer.integer("serial", serial);
  writer.string("unlock_pin", unlock_pin);
  writer.string("trusted_devices", trusted_devices);
  if (socks) {
    writer.section("socks");
    writer.string("proxy", socks->proxy);
    writer.string("username", socks->username);
    writer.string("password", socks->password);
  }
  writer.section("options");
  for (const auto& [key, value] : options) writer.string(key, value);
  return writer.text();
}

Config2 Config2::load() { return std::move(load_file().record); }

bool Config2::store(const Config2& record) { return !detail::store_config2(record); }

std::optional<std::string> detail::store_config2(const Config2& record) {
  Config2 copy = record;
  const Config2 stored = Config2::load();
  if (copy.socks) {
    copy.socks->password = keep_or_protect_text(copy.socks->password, stored.socks ? stored.socks->password : "");
  }
  copy.unlock_pin = keep_or_protect_text(copy.unlock_pin, stored.unlock_pin);
  auto failure = store_config_file(Config::file_path("2"), "2", [&]() -> velmora::Result<std::string, std::string> {
    return copy.to_toml();
  });
  notify_records_stored(nullptr, &record);
  return failure;
}

Config2 Config2::get() {
  auto& cell = detail::live_config2();
  std::shared_lock lock(cell.lock);
  return cell.value;
}

bool Config2::set(Config2 record) {
  if (!storable_texts("2", {record.rendezvous_server, record.unlock_pin, record.trusted_devices}) ||
      (record.socks && !storable_texts("2", {record.socks->proxy, record.socks->username, record.socks->password})) ||
      !storable_map("2", record.options)) {
    return false;
  }
  auto& cell = detail::live_config2();
  std::unique_lock lock(cell.lock);
  const std::string devices_before = cell.value.trusted_devices;
  // The record is taken as the change it makes on the live one (see Config::set).
  const auto outcome = detail::change_live(
      cell, "2",
      [before = cell.value, after = std::move(record)](Config2& live) {
        return detail::apply_change(before, after, live);
      },
      Config2::store);
  if (cell.value.trusted_devices != devices_before) {
    // A list handed over by another process (configuration synchronisation) is the list from now on: the cached
    // one is read again from it, or a later removal would store the cached list over the devices it added.
    auto& cache = detail::trusted_devices_cache();
    std::unique_lock cache_lock(cache.mutex);
    cache.loaded = false;
    cache.devices.clear();
  }
  return outcome != detail::SaveOutcome::Unchanged;
}

}  // namespace service::config
