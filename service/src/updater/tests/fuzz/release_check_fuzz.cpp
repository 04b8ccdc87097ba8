// The readers of what the version and release servers send: the version answer, the digest manifest, and the
// download allowlist over any URL text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/updater/release_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = service::updater::parse_version_response(text)) {
    (void)service::updater::is_newer_release(*url);
    (void)service::updater::check_download_url(service::updater::release_image_url(*url), "releases.example.test");
  }
  (void)service::updater::parse_release_manifest(text);
  if (auto allowed = service::updater::allow_download(text, "releases.example.test")) {
    if (!service::updater::is_safe_file_name(allowed->file_name)) __builtin_trap();
  }
  return 0;
}
