#include "velmora/host/platform/bundle_info.hpp"

#include <fstream>
#include <sstream>

#include "velmora/host/app/property_list.hpp"

namespace velmora::host {

BundleInfo read_bundle_info(const std::filesystem::path& executable, std::optional<std::string> built_identifier,
                            std::string built_version) {
  BundleInfo bundle;
  const std::filesystem::path macos = executable.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path folder = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || folder.extension() != ".app") {
    bundle.identifier = std::move(built_identifier);
    bundle.version = std::move(built_version);
    return bundle;
  }
  bundle.path = folder;
  std::ifstream in(contents / "Info.plist", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto plist = parse_property_list(text.str());
  if (!plist) return bundle;
  auto text_entry = [&](std::string_view key) -> std::optional<std::string> {
    const PlistValue* value = plist->find(key);
    if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
    return *value->as_string();
  };
  bundle.identifier = text_entry("CFBundleIdentifier");
  bundle.version = text_entry("CFBundleVersion");
  bundle.update_public_key = text_entry(kUpdatePublicKeyKey);
  bundle.feed_url = text_entry(kFeedUrlKey);
  return bundle;
}

}  // namespace velmora::host
