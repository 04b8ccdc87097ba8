#include "service/common/custom_client_config.hpp"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "service/config/app_name.hpp"
#include "service/config/settings.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/crypto/ed25519.hpp"

namespace service::common {

namespace {

constexpr std::string_view kReadFailed = "Failed to read custom client config";
constexpr std::string_view kDecodeFailed = "Failed to decode custom client config";
constexpr std::string_view kKeyFailed = "Failed to parse public key of custom client";
constexpr std::string_view kOpenFailed = "Failed to dec custom client config";
constexpr std::string_view kParseFailed = "Failed to parse custom client config";

}  // namespace

std::optional<std::filesystem::path> custom_client_config_path(const std::filesystem::path& executable) {
  const std::filesystem::path directory = executable.parent_path();
  if (directory.empty()) return std::nullopt;
  return directory / "../Resources" / "custom.txt";
}

bool is_acceptable_app_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> apply_custom_client_config(std::string_view text, std::string_view verification_key) {
  // A signed message: the 64-byte signature, then the message it signs.
  const auto signed_message = velmora::base64_decode(text);
  if (!signed_message) return {std::string(kDecodeFailed)};
  const auto key = velmora::base64_decode(verification_key);
  if (!key || key->size() != velmora::crypto::kEd25519PublicKeySize) return {std::string(kKeyFailed)};
  constexpr std::size_t kSignature = velmora::crypto::kEd25519SignatureSize;
  if (signed_message->size() < kSignature) return {std::string(kOpenFailed)};
  const std::span<const std::uint8_t> whole(*signed_message);
  if (!velmora::crypto::ed25519_verify(whole.first(kSignature), whole.subspan(kSignature), *key)) {
    return {std::string(kOpenFailed)};
  }
  const std::string message(velmora::text_of(whole.subspan(kSignature)));
  if (!velmora::is_valid_utf8(message)) return {std::string(kParseFailed)};
  nlohmann::json object = nlohmann::json::parse(message, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return {std::string(kParseFailed)};

  std::vector<std::string> lines;
  if (auto name = object.find("app-name"); name != object.end()) {
    if (name->is_string()) {
      const std::string text_name = name->get<std::string>();
      // The name becomes directory, socket and plist names and part of the daemon's shell command.
      if (is_acceptable_app_name(text_name)) {
        config::set_app_name(text_name);
      } else {
        lines.push_back("Refused custom client app-name " + velmora::quote_debug(text_name) +
                        ": 1-64 ASCII letters, digits, '-', '_' or '.', not beginning with '.'");
      }
    }
    object.erase(name);
  }
  if (auto defaults = object.find("default-settings"); defaults != object.end()) {
    config::apply_settings_object(*defaults, config::SettingsKind::Default);
    object.erase(defaults);
  }
  if (auto overrides = object.find("override-settings"); overrides != object.end()) {
    config::apply_settings_object(*overrides, config::SettingsKind::Override);
    object.erase(overrides);
  }
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) config::preset_settings().set(name, value.get<std::string>());
  }
  return lines;
}

std::vector<std::string> load_custom_client_config(const std::filesystem::path& executable,
                                                   std::string_view verification_key) {
  auto path = custom_client_config_path(executable);
  if (!path) return {};
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad() || !in.eof() || !velmora::is_valid_utf8(text)) return {std::string(kReadFailed)};
  return apply_custom_client_config(velmora::trim_unicode_whitespace(text), verification_key);
}

}  // namespace service::common
