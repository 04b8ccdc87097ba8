// The signature block of an image, requirement texts and trusted-key files: any bytes.
#include <cstdint>
#include <string_view>

#include "macos_tools/code_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view content = macos_tools::image_content(bytes);
  if (content.data() != bytes.data() || content.size() > bytes.size()) __builtin_trap();
  (void)macos_tools::verify_image(bytes);
  (void)macos_tools::parse_requirement(bytes);
  (void)macos_tools::parse_anchors(bytes);
  return 0;
}
