// The TOML form of the first record.
#include "record_reader.hpp"
#include "service/config/config.hpp"
#include "velmora/base/debug_quote.hpp"

namespace service::config {

velmora::Result<Config, std::string> Config::from_toml(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) return velmora::err(std::move(parsed).error());
  const toml::Table& table = *parsed;
  if (auto duplicate = detail::find_duplicate_field(
          table, {"id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"})) {
    return velmora::err(*duplicate);
  }
  Config record;
  record.id = detail::read_field<std::string>(table, "id", detail::text_rule);
  record.enc_id = detail::read_field<std::string>(table, "enc_id", detail::text_rule);
  record.password = detail::read_field<std::string>(table, "password", detail::text_rule);
  record.salt = detail::read_field<std::string>(table, "salt", detail::text_rule);
  // Exactly two byte strings, or the field as a whole takes its default.
  record.key_pair = detail::read_field<std::pair<velmora::Bytes, velmora::Bytes>>(
      table, "key_pair", [](const toml::Value& value) -> std::optional<std::pair<velmora::Bytes, velmora::Bytes>> {
        auto array = value.as_array();
        if (!array || array->size() != 2) return std::nullopt;
        auto secret = detail::bytes_rule((*array)[0]);
        auto public_key = detail::bytes_rule((*array)[1]);
        if (!secret || !public_key) return std::nullopt;
        return std::make_pair(std::move(*secret), std::move(*public_key));
      });
  record.key_confirmed = detail::read_field<bool>(table, "key_confirmed", detail::bool_rule);
  record.keys_confirmed = detail::read_map<bool>(table, "keys_confirmed", detail::bool_rule);
  return record;
}

std::string Config::to_toml() const {
  toml::Writer writer;
  writer.string("enc_id", enc_id);
  writer.string("password", password);
  writer.string("salt", salt);
  writer.byte_arrays("key_pair", {key_pair.first, key_pair.second});
  writer.boolean("key_confirmed", key_confirmed);
  writer.section("keys_confirmed");
  for (const auto& [key, value] : keys_confirmed) writer.boolean(key, value);
  return writer.text();
}

std::string Config::diagnostic() const {
  std::string out = "Config { id: " + velmora::quote_debug(id) + ", enc_id: " + velmora::quote_debug(enc_id) +
                    ", password: \"-\", salt: \"-\", key_pair: \"-\", key_confirmed: " +
                    (key_confirmed ? "true" : "false") + ", keys_confirmed: {";
  bool first = true;
  for (const auto& [key, value] : keys_confirmed) {
    out += (first ? "" : ", ") + velmora::quote_debug(key) + ": " + (value ? "true" : "false");
    first = false;
  }
  return out + "} }";
}

}  // namespace service::config
