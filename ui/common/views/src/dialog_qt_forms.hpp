#pragma once
// The Qt forms of a dialog's texts and colours, as the dialog layer's parts write them.

#include <QColor>
#include <QString>
#include <string>

namespace velmora::ui::common::views::detail {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// A colour as a style sheet writes it (alpha 0 to 255).
inline QString css(QColor c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace velmora::ui::common::views::detail
