#pragma once

// The preference kit's text: a plain-text label that lets the pointer through to its row, coloured through its
// palette (no style sheet per label, which costs a polish at every open).

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>

#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

namespace velmora::ui::desktop::widgets::kit_labels {

inline QLabel* plain(const QString& text, int pixel_size, bool semibold, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

inline void set_text_colour(QLabel* label, common::Argb colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(colour));
  label->setPalette(palette);
}

}  // namespace velmora::ui::desktop::widgets::kit_labels
