#pragma once
// The text Qt draws for a label or a tooltip in a given format: markup rendered where Qt takes the text for markup
// (rich text, or automatic format and a text that looks like markup), the text as it is otherwise. Tests of text
// from outside compare it with the text itself.

#include <QString>
#include <Qt>

namespace velmora::testing_qt {

QString drawn_text(const QString& text, Qt::TextFormat format);

}  // namespace velmora::testing_qt
