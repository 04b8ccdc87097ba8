#include "velmora/ui/models/picture_bytes.hpp"

namespace velmora::ui::models {

bool placedBeside(const uint8_t* bytes, const uint8_t* source) {
  return (reinterpret_cast<std::uintptr_t>(bytes) - reinterpret_cast<std::uintptr_t>(source)) % kPictureBytesPage ==
         0;
}

PictureBytes placedPictureBytes(std::size_t size, const uint8_t* source) {
  if (source == nullptr) return PictureBytes(new uint8_t[size]);
  // A page more than the picture: some start within its first page lies at the source's offset.
  auto* allocation = new uint8_t[size + kPictureBytesPage];
  const std::size_t lead =
      (reinterpret_cast<std::uintptr_t>(source) - reinterpret_cast<std::uintptr_t>(allocation)) % kPictureBytesPage;
  return PictureBytes(allocation + lead, PictureBytesFree(lead));
}

}  // namespace velmora::ui::models
