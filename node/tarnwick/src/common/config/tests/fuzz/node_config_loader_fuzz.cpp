// The node's TOML configuration loader over any text: a text it loads dumps to a text that loads to the same
// dump, its notes stand in line order within the text, a dump gives no note of an unknown key (what the record
// writes it reads), and a text it refuses gives an error chain that starts with the masked text and never shows a
// secret value (checked with a secret line put in front of the text).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/config/secret_mask.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using tarnwick::config::TomlConfigLoader;

constexpr std::string_view kSecret = "Zq9VxKw2pL";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto loaded = TomlConfigLoader::new_from_str(text);
  if (loaded) {
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::size_t previous = 0;
    for (const auto& note : (*loaded)->load_notes()) {
      VELMORA_FUZZ_CHECK(note.line >= previous && note.line <= lines && !note.text.empty());
      previous = note.line;
    }
    const std::string dumped = (*loaded)->dump();
    auto again = TomlConfigLoader::new_from_str(dumped);
    VELMORA_FUZZ_CHECK(again.has_value());
    VELMORA_FUZZ_CHECK((*again)->dump() == dumped);
    for (const auto& note : (*again)->load_notes()) {
      VELMORA_FUZZ_CHECK(note.text.find("unknown key") == std::string::npos);
    }
  } else {
    const auto chain = loaded.error().chain();
    VELMORA_FUZZ_CHECK(chain.size() == 2);
    VELMORA_FUZZ_CHECK(chain[0] == "failed to parse config file: " + tarnwick::config::mask_secret_values(text));
  }

  if (text.find(kSecret) != std::string_view::npos) return 0;
  const std::string with_secret = "network_secret = \"" + std::string(kSecret) + "\"\n" + std::string(text);
  auto refused = TomlConfigLoader::new_from_str(with_secret);
  if (!refused) {
    for (const std::string& message : refused.error().chain()) {
      VELMORA_FUZZ_CHECK(message.find(kSecret) == std::string::npos);
    }
  }
  return 0;
}
