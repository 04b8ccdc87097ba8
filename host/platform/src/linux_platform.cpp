#include "velmora/host/platform/linux_platform.hpp"

#include <QVariant>

namespace velmora::host {

void LinuxWindowAppearance::set(QWidget& window, Appearance appearance) {
  window.setProperty(kProperty, appearance == Appearance::kDark ? QStringLiteral("dark") : QStringLiteral("light"));
}

Appearance LinuxWindowAppearance::of(const QWidget& window) {
  return window.property(kProperty).toString() == QStringLiteral("dark") ? Appearance::kDark : Appearance::kLight;
}

}  // namespace velmora::host
