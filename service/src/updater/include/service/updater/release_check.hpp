#pragma once
// What the root updater decides from the version server's answer and the release server's files, before anything
// downloaded is run: the version request's body, the newest release named by the answer, the image URL and the
// allowlist it must pass, and the signed digest manifest that must match the image. No input or output here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::updater {

// The running program's version.
inline constexpr std::string_view kRunningVersion = "1.5.0";

// Build settings of the updater; tests pass their own.
struct UpdaterSettings {
  std::string version_host;  // the version endpoint is "https://" + version_host + "/version/latest"
  std::string release_host;  // the only host images are fetched from
  // The Ed25519 key (32 bytes) the release manifests are signed with. Empty: every update is refused.
  std::vector<std::uint8_t> release_key;
  std::uint64_t max_image_bytes = std::uint64_t{1} << 30;
};

// The settings this build carries.
UpdaterSettings build_updater_settings();

std::string version_endpoint(const UpdaterSettings& settings);

// {"os":"macos","os_version":...,"arch":"x86_64","device_id":[bytes as numbers],"typ":"parlane-client"}, compact.
std::string version_check_request_body(std::string_view os_version, std::span<const std::uint8_t> device_id);

// VERSION_ID of an os-release text (quotes removed), "" when there is none or it is not UTF-8.
std::string os_version_from_os_release(std::string_view text);

// The answer's "url" (other members ignored); an error for a body that is not a JSON object with a text "url".
velmora::Result<std::string, std::string> parse_version_response(std::string_view body);

// The text after the last "/" of the release page URL.
std::string release_version(std::string_view page_url);
// Whether that version is newer than the running program's.
bool is_newer_release(std::string_view page_url);

// The release page's "/releases/tag/" segment made "/releases/download/" (only that segment: a version such as
// "1.6.0-stage" keeps its letters), then "<that>/parlane-<version>-x86_64.dmg".
std::string release_image_url(std::string_view page_url);

// A file name that is one ordinary path component: non-empty, no "/", "\" or ":", not "." or "..".
bool is_safe_file_name(std::string_view name);
// An "https://<release host>/parlane/parlane/releases/download/<tag>/<file>" URL without user information, port,
// query or fragment, whose file name is safe.
bool check_download_url(std::string_view url, std::string_view release_host);
// What the download uses of an allowlisted URL, both from the one parse that passed: the URL as serialised by the
// parser (what is fetched) and its last path segment as written there, not percent-decoded (the file's name).
struct AllowedDownload {
  std::string url;
  std::string file_name;
};
std::optional<AllowedDownload> allow_download(std::string_view url, std::string_view release_host);

// The release's checks beside the image: "<image>.sha256" (one sha256sum line naming the image) and
// "<image>.sha256.sig" (the Ed25519 signature of that file's bytes). Each is at most this long.
inline constexpr std::size_t kMaxReleaseSideFile = 4096;
// Redirects followed for the image and its side files (https only).
inline constexpr long kMaxReleaseRedirects = 5;

struct ReleaseManifest {
  std::string sha256_hex;  // 64 lower-case hex digits
  std::string file_name;
};

// One line "<64 hex digits><two blanks, or blank and '*'><file name>", ending in one line feed or not at all.
velmora::Result<ReleaseManifest, std::string> parse_release_manifest(std::string_view text);

// Signature over the manifest's bytes under `key` and the manifest naming `image_name`: what can be checked before
// the image is fetched. The manifest, or the first failure as text.
velmora::Result<ReleaseManifest, std::string> verify_release_manifest(std::string_view manifest_text,
                                                                       std::span<const std::uint8_t> signature,
                                                                       std::span<const std::uint8_t> key,
                                                                       std::string_view image_name);

// Signature over the manifest's bytes under `key`, the manifest naming `image_name`, and `image_sha256` (the
// image's digest, 32 bytes) equal to the one it states. The first failure, as text.
velmora::Result<void, std::string> verify_release(std::string_view manifest_text,
                                                  std::span<const std::uint8_t> signature,
                                                  std::span<const std::uint8_t> key, std::string_view image_name,
                                                  std::span<const std::uint8_t> image_sha256);

}  // namespace service::updater
