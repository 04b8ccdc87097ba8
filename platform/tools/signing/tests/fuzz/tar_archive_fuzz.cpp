// Disk images from the update host: any bytes through the tar reader and the path rules of the extractor.
#include <cstdint>
#include <string_view>

#include "velmora/platform/signing/tar_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t end = 0;
  if (auto entries = velmora::platform::signing::read_tar(bytes, &end)) {
    if (end > bytes.size()) __builtin_trap();
    for (const auto& entry : *entries) {
      // Every file's data lies inside the archive.
      if (entry.data.data() != nullptr &&
          (entry.data.data() < bytes.data() || entry.data.data() + entry.data.size() > bytes.data() + bytes.size())) {
        __builtin_trap();
      }
      if (auto pieces = velmora::platform::signing::relative_pieces(entry.path)) {
        for (const auto& piece : *pieces) {
          if (piece.empty() || piece == ".." || piece == "." || piece.find('/') != std::string::npos) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
