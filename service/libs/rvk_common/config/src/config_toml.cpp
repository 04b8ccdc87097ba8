// The TOML form of the first record.
#include "record_reader.hpp"
#include "service/config/config.hpp"
#include "velmora/base/debug_quote.hpp"

namespace service::config {

velmora::Result<Config, std::string> Config::from_toml(std::string_view text, SkippedValues* skipped) {
  auto parsed = toml::parse(text);
  if (!parsed) return velmora::err(std::move(parsed).error());
  const toml::Table& table = *parsed;
  if (auto duplicate = detail::find_duplicate_field(
          table, {"id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"})) {
    return velmora::err(*duplicate);
  }
  const detail::FieldReader fields(table, skipped);
  Config record;
  record.id = fields.field<std::string>("id", detail::text_rule, detail::kWantsText);
  record.enc_id = fields.field<std::string>("enc_id", detail::text_rule, detail::kWantsText);
  record.password = fields.field<std::string>("password", detail::text_rule, detail::kWantsText);
  record.salt = fields.field<std::string>("salt", detail::text_rule, detail::kWantsText);
  // Exactly two byte strings, or the field as a whole takes its default.
  record.key_pair = fields.field<std::pair<velmora::Bytes, velmora::Bytes>>(
      "key_pair",
      [](const toml::Value& value) -> std::optional<std::pair<velmora::Bytes, velmora::Bytes>> {
        auto array = value.as_array();
        if (!array || array->size() != 2) return std::nullopt;
        auto secret = detail::bytes_rule((*array)[0]);
        auto public_key = detail::bytes_rule((*array)[1]);
        if (!secret || !public_key) return std::nullopt;
        return std::make_pair(std::move(*secret), std::move(*public_key));
      },
      "not two arrays of integers from 0 to 255");
  record.key_confirmed = fields.field<bool>("key_confirmed", detail::bool_rule, detail::kWantsBool);
  record.keys_confirmed = fields.map<bool>("keys_confirmed", detail::bool_rule, detail::kWantsBool);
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
