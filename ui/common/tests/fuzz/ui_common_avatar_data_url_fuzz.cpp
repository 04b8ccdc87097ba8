// Avatars given as text (from the account server and the address book): any text decodes or is refused without
// throwing, and only a data URL can give bytes.

#include <cstdint>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/formatters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const auto bytes = velmora::ui::common::avatar_data_url_bytes(text);
  if (bytes) VELMORA_FUZZ_CHECK(velmora::ui::common::avatar_source(text) == velmora::ui::common::AvatarSource::data);
  return 0;
}
