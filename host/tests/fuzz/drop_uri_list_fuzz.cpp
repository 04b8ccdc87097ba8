// The "text/uri-list" of a drag from another X client: any bytes. Every item read is a plain path, absolute, and
// the drag offers files exactly when some are read.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QMimeData>
#include <QString>

#include "velmora/host/platform/x11_drop_pasteboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QMimeData mime;
  mime.setData(QStringLiteral("text/uri-list"),
               QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  // No display: only the file URLs are read, never a promise.
  velmora::host::X11DropPasteboard pasteboard(nullptr);
  const std::vector<velmora::host::DropItem> items = pasteboard.read(mime);
  if (pasteboard.offers_files(mime) == items.empty()) __builtin_trap();
  for (const velmora::host::DropItem& item : items) {
    const std::string* path = std::get_if<std::string>(&item);
    if (path == nullptr || path->empty() || path->front() != '/') __builtin_trap();
  }
  return 0;
}
