#include "parlane_core/peer_config.hpp"

#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "text_tables.hpp"

namespace parlane {

namespace {

bool kept_in_file_name(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
    return true;
  }
  return c == '.' && !first;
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
  return record;
}

std::string PeerConfig::to_toml() const {
  service::config::toml::Writer writer;
  detail::write_text_table(writer, "options", options);
  detail::write_text_table(writer, "ui_options", ui_options);
  return writer.text();
}

}  // namespace parlane
