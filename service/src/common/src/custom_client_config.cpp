#include "service/common/custom_client_config.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "service/config/app_name.hpp"
#include "service/config/settings.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/utf8.hpp"

namespace service::common {

namespace {

constexpr std::string_view kReadFailed = "Failed to read custom client config";
constexpr std::string_view kDecodeFailed = "Failed to decode custom client config";
constexpr std::string_view kKeyFailed = "Failed to parse public key of custom client";
constexpr std::string_view kOpenFailed = "Failed to dec custom client config";
constexpr std::string_view kParseFailed = "Failed to parse custom client config";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode white space removed at both ends of a valid UTF-8 text.
std::string trim_unicode(std::string_view text) {
  const std::u32string points = velmora::decode_utf8(text);
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_unicode_space(points[first])) ++first;
  while (last > first && is_unicode_space(points[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) velmora::append_utf8(out, points[i]);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> custom_client_config_path(const std::filesystem::path& executable) {
  const std::filesystem::path directory = executable.parent_path();
  if (directory.empty()) return std::nullopt;
  return directory / "../Resources" / "custom.txt";
}

std::optional<std::string> decode_strict_base64(std::string_view text) {
  // The empty text is the encoding of no bytes; what it then fails is the signature check.
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  // Canonical: the text is exactly what encoding the bytes gives (no stray bits in the last digit).
  std::string again(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out.data()), length,
                    sodium_base64_VARIANT_ORIGINAL);
  again.resize(again.size() - 1);  // the terminating NUL
  if (again != text) return std::nullopt;
  return out;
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
  if (sodium_init() < 0) return {std::string(kOpenFailed)};
  auto signed_message = decode_strict_base64(text);
  if (!signed_message) return {std::string(kDecodeFailed)};
  auto key = decode_strict_base64(verification_key);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return {std::string(kKeyFailed)};
  if (signed_message->size() < crypto_sign_BYTES) return {std::string(kOpenFailed)};
  std::string message(signed_message->size() - crypto_sign_BYTES, '\0');
  unsigned long long message_length = 0;
  if (crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_length,
                       reinterpret_cast<const unsigned char*>(signed_message->data()), signed_message->size(),
                       reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return {std::string(kOpenFailed)};
  }
  message.resize(message_length);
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
  return apply_custom_client_config(trim_unicode(text), verification_key);
}

}  // namespace service::common
