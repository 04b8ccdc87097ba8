#pragma once
// What the updater trusts: an announced update becomes a `VelmoraUpdateRelease` only when every field of its feed
// item passes the fixed rules, and a downloaded image is used only when its length, SHA-256 digest and Ed25519
// signature match that release. Pure computation on the values handed in; callable from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora::host {

enum class UpdateFailure { kInvalidRelease, kInvalidDownload, kInstaller };

// The text the updater shows for each failure.
std::string_view update_failure_description(UpdateFailure failure);

// An error that reaches the updater: one of its own failures (shown with its fixed text) or a system error (a
// file-system, network or launch error, shown with the system's own description).
struct UpdateError {
  std::optional<UpdateFailure> failure;
  std::string system_description;

  static UpdateError of(UpdateFailure failure) { return UpdateError{failure, {}}; }
  static UpdateError system(std::string description) { return UpdateError{std::nullopt, std::move(description)}; }
  std::string description() const;
  bool operator==(const UpdateError&) const = default;
};

// One update as the feed announces it; only these parts of an item are used.
struct AppcastItem {
  std::optional<std::string> enclosure_url;
  // The enclosure element's attributes by name; none when the item has no enclosure element.
  std::optional<std::map<std::string, std::string>> enclosure;
  std::int64_t content_length = 0;
  bool delta = false;
  std::string version_string;
  // 1 when the feed that held the item carried a valid signature.
  int feed_signature_status = 0;
};

// The enclosure attributes that carry the image's digest and its Ed25519 signature (Base64).
inline constexpr std::string_view kEnclosureSha256Attribute = "sha256";
inline constexpr std::string_view kEnclosureSignatureAttribute = "velmora:signature";

// Where update images live on the update host.
inline constexpr std::string_view kUpdatePathPrefix = "/apps/velmora/macos/";
inline constexpr std::int64_t kMaximumImageLength = 2'000'000'000;

// An optional "+" or "-", one or more ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

class VelmoraUpdateRelease {
 public:
  // The validating constructor: every rule must hold, else kInvalidRelease (and no record).
  static Result<VelmoraUpdateRelease, UpdateFailure> make(std::string_view build, std::string_view current,
                                                          std::string_view url, std::int64_t length,
                                                          std::string_view sha256, std::string_view signature,
                                                          bool signed_feed, std::string_view update_host);

  // Reads an announced item and validates it; `current` is the running app's build text.
  static Result<VelmoraUpdateRelease, UpdateFailure> from_item(const AppcastItem& item, std::string_view current,
                                                               std::string_view update_host);

  // The address allow-list: https on the update host exactly, no port, no user, password, query or fragment,
  // a path under the update folder without a ".." piece. Never fails.
  static bool permitted(std::string_view url, std::string_view update_host);

  // Checks the downloaded image at `file` against this release with the Ed25519 public key (Base64). Reads the
  // whole file (mapped). Fails with kInvalidDownload, or a system error when the file cannot be read. Does not
  // delete the file.
  Result<void, UpdateError> verify(const std::filesystem::path& file, std::string_view public_key) const;

  std::int64_t build() const { return build_; }
  const std::string& url() const { return url_; }
  std::int64_t length() const { return length_; }
  const std::string& sha256() const { return sha256_; }
  const std::array<std::uint8_t, 64>& signature() const { return signature_; }

 private:
  VelmoraUpdateRelease() = default;

  std::int64_t build_ = 0;
  std::string url_;
  std::int64_t length_ = 0;
  std::string sha256_;
  std::array<std::uint8_t, 64> signature_{};
};

}  // namespace velmora::host
