// The configuration string of the server settings (pasted from the clipboard): decode never fails other than with
// an error value, and what it decodes encodes and decodes back to itself.

#include <cstdint>
#include <string_view>

#include "velmora/ui/common/server_config.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = velmora::ui::common::ServerConfig::decode(text);
  if (!decoded) return 0;
  velmora::ui::common::ServerConfig trimmed{velmora::ui::common::trim_typed_text(decoded->idServer),
                                            velmora::ui::common::trim_typed_text(decoded->relayServer),
                                            velmora::ui::common::trim_typed_text(decoded->apiServer),
                                            velmora::ui::common::trim_typed_text(decoded->key)};
  auto again = velmora::ui::common::ServerConfig::decode(trimmed.encode());
  VELMORA_FUZZ_CHECK(again && *again == trimmed);
  return 0;
}
