// The signature block of an image, requirement texts and trusted-key files: any bytes.
#include <cstdint>
#include <string_view>

#include "velmora/platform/signing/code_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view content = velmora::platform::signing::image_content(bytes);
  if (content.data() != bytes.data() || content.size() > bytes.size()) __builtin_trap();
  (void)velmora::platform::signing::verify_image(bytes);
  (void)velmora::platform::signing::parse_requirement(bytes);
  (void)velmora::platform::signing::parse_anchors(bytes);
  return 0;
}
