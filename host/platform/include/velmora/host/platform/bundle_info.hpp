#pragma once
// The running app's bundle: its identifier, where it lives and the entries of its Info.plist.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::host {

struct BundleInfo {
  std::optional<std::string> identifier;
  // The bundle folder ("<name>.app"); none when the app does not run from one.
  std::optional<std::filesystem::path> path;
  // Text entries of the Info.plist; none when missing or not text.
  std::optional<std::string> version;            // CFBundleVersion
  std::optional<std::string> update_public_key;  // the Ed25519 key of updates, Base64
  std::optional<std::string> feed_url;           // the appcast's address
};

}  // namespace velmora::host

namespace velmora::host {

// The Info.plist keys of the update feed's address and of the updates' Ed25519 public key.
inline constexpr const char* kFeedUrlKey = "VelmoraFeedURL";
inline constexpr const char* kUpdatePublicKeyKey = "VelmoraUpdatePublicKey";

// The bundle of the app whose executable is `executable`: when it lies in "<Name>.app/Contents/MacOS/", that
// bundle and the entries of its Contents/Info.plist; otherwise no bundle, with the identifier and the build the
// program was built with.
BundleInfo read_bundle_info(const std::filesystem::path& executable, std::optional<std::string> built_identifier,
                            std::string built_version);

}  // namespace velmora::host
