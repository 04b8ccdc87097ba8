#include "velmora/ui/models/platform_info.hpp"

#include <QLocale>
#include <QStandardPaths>
#include <QSysInfo>

namespace velmora::ui::models {

velmora::Result<std::string, std::string> SystemPlatformInfo::documents_dir() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (dir.isEmpty()) return velmora::err(std::string("no documents location on this system"));
  return dir.toStdString();
}

std::string SystemPlatformInfo::computer_name() { return QSysInfo::machineHostName().toStdString(); }

std::optional<std::string> SystemPlatformInfo::system_guid() {
  const QByteArray id = QSysInfo::machineUniqueId();
  if (id.isEmpty()) return std::nullopt;
  return id.toStdString();
}

std::string SystemPlatformInfo::locale_name() { return QLocale::system().name().toStdString(); }

}  // namespace velmora::ui::models
