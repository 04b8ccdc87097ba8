#include "velmora/ui/common/server_config.hpp"

#include <QByteArray>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmora/base/utf8.hpp"
#include "velmora/ui/common/validation_rules.hpp"

namespace velmora::ui::common {

namespace {

using nlohmann::json;

velmora::Result<std::string, std::string> member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return velmora::err(std::string("member \"") + name + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

std::string clean_server_field(std::string_view text) {
  std::string out = trim_typed_text(text);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

ServerConfig ServerConfig::fromOptions(const std::map<std::string, std::string>& options) {
  auto get = [&](const char* option) {
    auto it = options.find(option);
    return it == options.end() ? std::string() : it->second;
  };
  return ServerConfig{get(kServerOptionKeys[0]), get(kServerOptionKeys[1]), get(kServerOptionKeys[2]),
                      get(kServerOptionKeys[3])};
}

std::string ServerConfig::encode() const {
  nlohmann::ordered_json object;
  object["host"] = trim_typed_text(idServer);
  object["relay"] = trim_typed_text(relayServer);
  object["api"] = trim_typed_text(apiServer);
  object["key"] = trim_typed_text(key);
  // Replacement characters for bytes that are no UTF-8, as a text field can only hold valid text anyway.
  const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  const QByteArray encoded = QByteArray(text.data(), static_cast<qsizetype>(text.size()))
                                 .toBase64(QByteArray::Base64UrlEncoding);
  std::string out(encoded.constData(), static_cast<std::size_t>(encoded.size()));
  std::reverse(out.begin(), out.end());
  return out;
}

velmora::Result<ServerConfig, std::string> ServerConfig::decode(std::string_view text) {
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    std::string b64(text.rbegin(), text.rend());
    // Either alphabet; missing padding supplied.
    for (char& c : b64) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (b64.size() % 4 != 0) b64.push_back('=');
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(b64.data(), static_cast<qsizetype>(b64.size())),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return velmora::err(std::string("the text is neither JSON nor base64"));
    const std::string bytes(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size()));
    const std::string utf8 = velmora::to_utf8_lossy(bytes);
    object = json::parse(utf8, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      return velmora::err(std::string("the decoded text is not a JSON object"));
    }
  }
  ServerConfig config;
  for (auto [field, name] : {std::pair{&config.idServer, "host"}, std::pair{&config.relayServer, "relay"},
                             std::pair{&config.apiServer, "api"}, std::pair{&config.key, "key"}}) {
    auto value = member(object, name);
    if (!value) return velmora::err(std::move(value).error());
    *field = std::move(*value);
  }
  return config;
}

}  // namespace velmora::ui::common
