#include "parlane_core/peer_config.hpp"

#include <climits>

#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/toml.hpp"
#include "text_tables.hpp"

namespace velmora::platform::parlane {

namespace {

bool kept_in_file_name(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
    return true;
  }
  return c == '.' && !first;
}

std::vector<PortForwardRule> read_port_forwards(const service::config::toml::Table& document) {
  std::vector<PortForwardRule> rules;
  const service::config::toml::Value* value = document.find_last("port_forwards");
  const service::config::toml::Array* array = value != nullptr ? value->as_array() : nullptr;
  if (array == nullptr) return rules;
  for (const service::config::toml::Value& element : *array) {
    const service::config::toml::Table* table = element.as_table();
    if (table == nullptr) continue;
    const auto* local = table->find_last("local_port");
    const auto* host = table->find_last("remote_host");
    const auto* remote = table->find_last("remote_port");
    if (local == nullptr || host == nullptr || remote == nullptr) continue;
    const std::int64_t* local_port = local->as_integer();
    const std::string* remote_host = host->as_string();
    const std::int64_t* remote_port = remote->as_integer();
    if (local_port == nullptr || remote_host == nullptr || remote_port == nullptr) continue;
    if (*local_port < INT32_MIN || *local_port > INT32_MAX || *remote_port < INT32_MIN || *remote_port > INT32_MAX) continue;
    rules.push_back({static_cast<int32_t>(*local_port), *remote_host, static_cast<int32_t>(*remote_port)});
  }
  return rules;
}

}  // namespace

std::string peer_file_name(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (kept_in_file_name(c, i == 0)) {
      name += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0f];
    }
  }
  return name;
}

std::filesystem::path PeerConfig::path(std::string_view id) {
  if (id.empty()) return {};
  const std::filesystem::path folder = service::config::Config::path("peers");
  if (folder.empty()) return {};
  return folder / (peer_file_name(id) + ".toml");
}

PeerConfig PeerConfig::load(std::string_view id) {
  const auto file = path(id);
  if (file.empty()) return {};
  return service::config::load_config_record<PeerConfig>(
      file, [](std::string_view text) { return PeerConfig::from_toml(text); });
}

void PeerConfig::store(std::string_view id, const PeerConfig& record) {
  const auto file = path(id);
  if (file.empty()) return;
  service::config::store_config_file(file, "peer",
                                     [&]() -> velmora::Result<std::string, std::string> { return record.to_toml(); });
}

velmora::Result<PeerConfig, std::string> PeerConfig::from_toml(std::string_view text) {
  auto parsed = service::config::toml::parse(text);
  if (!parsed) return velmora::err(std::move(parsed).error());
  PeerConfig record;
  record.options = detail::read_text_table(*parsed, "options");
  record.ui_options = detail::read_text_table(*parsed, "ui_options");
  record.info = detail::read_text_table(*parsed, "info");
  record.port_forwards = read_port_forwards(*parsed);
  return record;
}

std::string PeerConfig::to_toml() const {
  service::config::toml::Writer writer;
  detail::write_text_table(writer, "options", options);
  detail::write_text_table(writer, "ui_options", ui_options);
  // Only peers that described themselves have the table; the files of the others keep their form.
  if (!info.empty()) detail::write_text_table(writer, "info", info);
  // An array of tables, which the writer has no call for; it comes after the sections, as TOML requires.
  std::string text = writer.text();
  for (const PortForwardRule& rule : port_forwards) {
    text += "\n[[port_forwards]]\nlocal_port = " + std::to_string(rule.local_port) +
            "\nremote_host = " + service::config::toml::quote_string(rule.remote_host) +
            "\nremote_port = " + std::to_string(rule.remote_port) + "\n";
  }
  return text;
}

}  // namespace velmora::platform::parlane
