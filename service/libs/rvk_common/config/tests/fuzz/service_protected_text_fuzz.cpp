// Protected texts over any stored text, under a fixed machine key: opening never fails loudly, a text that does
// not open comes back unchanged, the strict Base64 reader accepts only the canonical form, and a text protected
// here opens back to itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/protection.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  // The machine key comes from these facts; the paths keep any file the store might write out of the real home.
  auto facts = std::make_shared<service::system_facts::FakeSystemFacts>();
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "velmora-fuzz-protected-text";
  facts->home_env = (root / "home").string();
  service::system_facts::set_system_facts(facts);
  velmora::paths::PlatformPaths::set_current(
      std::make_shared<const velmora::paths::PlatformPaths>(root / "root"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = service::config;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);

  const config::UnprotectResult opened = config::unprotect_text(text);
  if (!opened.opened) VELMORA_FUZZ_CHECK(opened.text == text);
  if (opened.opened) VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(opened.text) && !opened.should_rewrite);
  VELMORA_FUZZ_CHECK(!(opened.should_rewrite && config::looks_protected(text)));
  const config::UnprotectResult hashed = config::open_hash_storage_text(text);
  if (!hashed.opened) VELMORA_FUZZ_CHECK(hashed.text == text);

  if (auto bytes = velmora::base64_decode(text)) VELMORA_FUZZ_CHECK(velmora::base64_encode(*bytes) == text);

  // Protecting a short plain text and opening it again gives it back.
  if (size <= 128 && velmora::is_valid_utf8(text) && !config::looks_protected(text)) {
    const std::string sealed = config::protect_text(text, 128);
    if (!text.empty()) {
      VELMORA_FUZZ_CHECK(config::looks_protected(sealed));
      const config::UnprotectResult back = config::unprotect_text(sealed);
      VELMORA_FUZZ_CHECK(back.opened && back.text == text);
      VELMORA_FUZZ_CHECK(config::keep_or_protect_text(text, sealed) == sealed);
    }
  }
  return 0;
}
