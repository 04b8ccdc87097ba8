#include "service/updater/release_check.hpp"

#include <nlohmann/json.hpp>

#include "service/config/util.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/crypto/ed25519.hpp"
#include "velmora/net/url.hpp"

#ifndef VELMORA_UPDATE_VERSION_HOST
#error "VELMORA_UPDATE_VERSION_HOST, VELMORA_UPDATE_RELEASE_HOST and VELMORA_UPDATE_RELEASE_KEY come from the build"
#endif

namespace service::updater {

UpdaterSettings build_updater_settings() {
  UpdaterSettings settings;
  settings.version_host = VELMORA_UPDATE_VERSION_HOST;
  settings.release_host = VELMORA_UPDATE_RELEASE_HOST;
  if (auto key = velmora::from_hex(VELMORA_UPDATE_RELEASE_KEY); key && key->size() == 32) settings.release_key = *key;
  return settings;
}

std::string version_endpoint(const UpdaterSettings& settings) {
  return "https://" + settings.version_host + "/version/latest";
}

std::string version_check_request_body(std::string_view os_version, std::span<const std::uint8_t> device_id) {
  nlohmann::ordered_json body;
  body["os"] = "macos";
  body["os_version"] = std::string(os_version);
  body["arch"] = "x86_64";
  body["device_id"] = std::vector<std::uint8_t>(device_id.begin(), device_id.end());
  body["typ"] = "parlane-client";
  return body.dump();
}

std::string os_version_from_os_release(std::string_view text) {
  if (!velmora::is_valid_utf8(text)) return {};
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string_view value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

velmora::Result<std::string, std::string> parse_version_response(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return velmora::err(std::string("invalid JSON in the version answer"));
  if (!parsed.is_object()) return velmora::err(std::string("the version answer is not an object"));
  auto url = parsed.find("url");
  if (url == parsed.end()) return velmora::err(std::string("missing field `url`"));
  if (!url->is_string()) return velmora::err(std::string("invalid type of field `url`, expected a string"));
  return url->get<std::string>();
}

std::string release_version(std::string_view page_url) {
  const auto slash = page_url.rfind('/');
  return std::string(slash == std::string_view::npos ? page_url : page_url.substr(slash + 1));
}

bool is_newer_release(std::string_view page_url) {
  return config::get_version_number(release_version(page_url)) > config::get_version_number(kRunningVersion);
}

std::string release_image_url(std::string_view page_url) {
  std::string url(page_url);
  constexpr std::string_view kTag = "/releases/tag/";
  for (auto at = url.find(kTag); at != std::string::npos; at = url.find(kTag, at + 1)) {
    url.replace(at + 10, 3, "download");
  }
  const std::string version = release_version(url);
  return url + "/parlane-" + version + "-x86_64.dmg";
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

std::optional<AllowedDownload> allow_download(std::string_view url, std::string_view release_host) {
  if (release_host.empty() || !url.starts_with("https://" + std::string(release_host) + "/")) return std::nullopt;
  auto parsed = velmora::net::Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  if (parsed->host_kind() != velmora::net::HostKind::Domain || parsed->host_str() != release_host) return std::nullopt;
  if (!parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  if (parsed->port() || parsed->query() || parsed->fragment()) return std::nullopt;
  // A default port written out ("https://host:443/...") is dropped by the parser; the text test above refuses it.
  auto segments = parsed->path_segments();
  if (!segments || segments->size() != 6) return std::nullopt;
  const auto& s = *segments;
  if (s[0] != "parlane" || s[1] != "parlane" || s[2] != "releases" || s[3] != "download" || s[4].empty()) {
    return std::nullopt;
  }
  if (!is_safe_file_name(s[5])) return std::nullopt;
  return AllowedDownload{parsed->as_str(), s[5]};
}

bool check_download_url(std::string_view url, std::string_view release_host) {
  return allow_download(url, release_host).has_value();
}

velmora::Result<ReleaseManifest, std::string> parse_release_manifest(std::string_view text) {
  if (text.size() > kMaxReleaseSideFile) return velmora::err(std::string("digest manifest too long"));
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return velmora::err(std::string("digest manifest is not one line"));
  if (text.size() < 67) return velmora::err(std::string("digest manifest too short"));
  std::string_view digest = text.substr(0, 64);
  if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return velmora::err(std::string("digest manifest holds no lower-case SHA-256"));
  }
  std::string_view separator = text.substr(64, 2);
  if (separator != "  " && separator != " *") return velmora::err(std::string("digest manifest has no file name"));
  std::string_view name = text.substr(66);
  if (!is_safe_file_name(name) || !velmora::is_valid_utf8(name) ||
      name.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return velmora::err(std::string("digest manifest names no plain file"));
  }
  return ReleaseManifest{std::string(digest), std::string(name)};
}

velmora::Result<ReleaseManifest, std::string> verify_release_manifest(std::string_view manifest_text,
                                                                       std::span<const std::uint8_t> signature,
                                                                       std::span<const std::uint8_t> key,
                                                                       std::string_view image_name) {
  if (key.size() != velmora::crypto::kEd25519PublicKeySize) {
    return velmora::err(std::string("no release signing key in this build"));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(manifest_text.data());
  if (!velmora::crypto::ed25519_verify(signature, std::span(bytes, manifest_text.size()), key)) {
    return velmora::err(std::string("release signature does not verify"));
  }
  auto manifest = parse_release_manifest(manifest_text);
  if (!manifest) return velmora::err(std::move(manifest).error());
  if (manifest->file_name != image_name) return velmora::err(std::string("release manifest names another file"));
  return manifest;
}

velmora::Result<void, std::string> verify_release(std::string_view manifest_text,
                                                  std::span<const std::uint8_t> signature,
                                                  std::span<const std::uint8_t> key, std::string_view image_name,
                                                  std::span<const std::uint8_t> image_sha256) {
  VELMORA_TRY(ReleaseManifest manifest, verify_release_manifest(manifest_text, signature, key, image_name));
  if (manifest.sha256_hex != velmora::to_hex(image_sha256)) {
    return velmora::err(std::string("release image digest does not match its manifest"));
  }
  return {};
}

}  // namespace service::updater
