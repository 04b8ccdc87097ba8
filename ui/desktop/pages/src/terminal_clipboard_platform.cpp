#include "velmora/ui/desktop/pages/terminal_clipboard_platform.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velmora::ui::desktop::pages {

bool writeTerminalClipboardPlatform(const std::string& text, const std::function<void(const std::string&)>& log) {
  auto failed = [&log](const std::string& reason) {
    if (log) log("[Terminal] Failed to write clipboard: " + reason);
    return false;
  };
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return failed("no clipboard");
  const QString wanted = QString::fromStdString(text);
  // Plain text only: no other form the receiving program could prefer.
  auto* data = new QMimeData();
  data->setText(wanted);
  clipboard->setMimeData(data, QClipboard::Clipboard);
  // A display that refused the selection leaves this program without it: the text read back is another's.
  if (clipboard->text(QClipboard::Clipboard) != wanted) return failed("the clipboard did not take the text");
  return true;
}

}  // namespace velmora::ui::desktop::pages
