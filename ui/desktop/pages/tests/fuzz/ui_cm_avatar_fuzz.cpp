// The avatar bytes a connecting peer names: any bytes either decode to a picture of exactly the asked size or give
// nothing, and a stated size past the pixel limit is never decoded.

#include <QGuiApplication>
#include <cstdint>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/pages/cm_avatar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "ui_cm_avatar_fuzz";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto image = velmora::ui::desktop::pages::decodeAvatarImage(bytes, 32);
  if (image) VELMORA_FUZZ_CHECK(image->size() == QSize(32, 32));
  return 0;
}
