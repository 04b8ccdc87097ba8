/*
 * Passes the text through a QTextDocument in both cases, so markup and plain text get the same
 * conversion to plain text.
 */
#include "velmora/testing_qt/drawn_text.hpp"

#include <QTextDocument>

namespace velmora::testing_qt {

QString drawn_text(const QString& text, Qt::TextFormat format) {
  QTextDocument document;
  if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text))) {
    document.setHtml(text);
  } else {
    document.setPlainText(text);
  }
  return document.toPlainText();
}

}  // namespace velmora::testing_qt
